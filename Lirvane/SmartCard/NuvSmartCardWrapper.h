#pragma once

#include <memory>
#include <string>

namespace nuv {

// The smart-card component as the request intake reaches it: one wrapper that
// takes a smart-card request as JSON text ("listIdentities",
// "supportedAlgorithms" or "signHash" under "command") and returns its answer
// as JSON text.
class NuvSmartCardWrapper {
public:
    virtual ~NuvSmartCardWrapper() = default;

    // The process's one wrapper: the one in the Platform registry; null when
    // the program installed none.
    static std::shared_ptr<NuvSmartCardWrapper> shared();

    // Runs the command synchronously on the calling thread (signing may wait
    // for the user at the token's prompt) and returns its answer, or an error
    // answer whose "errorMessage" names the failure ("ParsingError" for a
    // request that is not UTF-8 or does not decode). Raises nothing; the empty
    // text only when the answer cannot be written as JSON.
    virtual std::string executeCommand(const std::string& requestJson) = 0;
};

}  // namespace nuv
