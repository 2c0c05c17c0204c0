#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace nuv {

// A model built from one of the service's JSON answers: read, never changed,
// after it is made.
class NUVModel {
public:
    virtual ~NUVModel() = default;
    // A text for log lines.
    virtual std::string description() const = 0;
};

// Marks the models a collection may build from its entries.
class NUVObject {
public:
    virtual ~NUVObject() = default;
};

// The description of a nested model, or "(null)" when there is none.
inline std::string describe(const std::shared_ptr<const NUVModel>& model) {
    return model ? model->description() : "(null)";
}

}  // namespace nuv
