#include "Lirvane/Nuv API/NUVApi.h"

#include "logging/Log.h"
#include "platform/FileIO.h"

namespace nuv {

bool NUVApi::downloadFileForFileID(const std::string& fileID, const std::string& fileName,
                                   const std::string& fileVersion, const std::filesystem::path& targetPath,
                                   ErrorOut error) {
    const std::optional<std::string> data = downloadFileForFileID(fileID, fileName, fileVersion, error);
    if (!data) return false;
    AtomicFile file;
    Error failure;
    if (file.open(targetPath, 0600, &failure) && file.write(*data, &failure) && file.commit(&failure)) return true;
    NV_LOG_ERROR("[NUVV2Api downloadFileForFileID] - The download could not be put at {}: {}", targetPath.string(),
                 failure.description());
    if (error) error->emplace(std::nullopt, NUVHttpStatus::InternalServerError);
    return false;
}

}  // namespace nuv
