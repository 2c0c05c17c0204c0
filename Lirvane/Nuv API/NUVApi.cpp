/*
 * Streams by buffering: the whole body of a 200 answer is fetched into memory first, then handed
 * to the sink as one begin, with a head stating status 200 and the body's length, and one write.
 */
#include "Lirvane/Nuv API/NUVApi.h"

#include "logging/Log.h"

namespace nuv {

bool NUVApi::downloadFileForFileID(const std::string& fileID, const std::string& fileName,
                                   const std::string& fileVersion, HttpBodySink& sink, ErrorOut error) {
    const std::optional<std::string> data = downloadFileForFileID(fileID, fileName, fileVersion, error);
    if (!data) return false;
    HttpResponse head;
    head.status = 200;
    head.expectedLength = static_cast<std::int64_t>(data->size());
    Error failure;
    if (sink.begin(head, &failure) && sink.write(*data, &failure)) return true;
    NV_LOG_ERROR("[NUVV2Api downloadFileForFileID] - The download could not be written: {}", failure.description());
    // A sink failure is reported as InternalServerError with the first field left empty; the
    // sink's own reason reaches only the log.
    if (error) error->emplace(std::nullopt, NUVHttpStatus::InternalServerError);
    return false;
}

}  // namespace nuv
