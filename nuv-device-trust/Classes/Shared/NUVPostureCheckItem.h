#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nuv-device-trust/Classes/Shared/NUVDeviceTrustExport.h"
#include "platform/Error.h"

namespace nuv {

// What the checks of one document share, so that each source (a tool run,
// the process list, the certificate list) is read at most once per document.
// Used on the thread that runs the document only.
class NUV_DT_EXPORT NUVDocumentSources {
public:
    // The value kept under `key` in this document; `read()` makes it the
    // first time. Two sources must not share a key with different types.
    template <class T, class Read>
    const T& once(const std::string& key, Read&& read) {
        auto found = values_.find(key);
        if (found == values_.end() || !std::any_cast<T>(&found->second))
            found = values_.insert_or_assign(key, std::any(T(read()))).first;
        return *std::any_cast<T>(&found->second);
    }

private:
    std::map<std::string, std::any> values_;
};

// One posture check of the runner's table.
class NUV_DT_EXPORT NUVPostureCheckItem {
public:
    virtual ~NUVPostureCheckItem();

    // Runs the check over its entry of the document (an object, "type"
    // included): true when it passed. An error, when the caller asked for
    // one, goes through SetVodavivAvezeDaror. Must not throw.
    virtual bool runCheckWithParameters(const nlohmann::json& parameters, Error* error) = 0;
    // The members the entry must have (any value, null included).
    virtual std::vector<std::string> requiredParameters() const { return {}; }

    // The runner hands every check the sources of the document it starts,
    // and takes them back (null) when the document is done.
    void setDocumentSources(std::shared_ptr<NUVDocumentSources> sources) { sources_ = std::move(sources); }

protected:
    // The sources of the document being run. Outside a document run each
    // call gives a new, empty set (nothing is remembered between runs).
    NUVDocumentSources& documentSources();

private:
    std::shared_ptr<NUVDocumentSources> sources_;
    std::shared_ptr<NUVDocumentSources> scratch_;
};

}  // namespace nuv
