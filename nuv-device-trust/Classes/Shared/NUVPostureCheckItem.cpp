/*
 * Hands a check its document's shared sources; outside a document, each call replaces scratch_, so
 * earlier values are dropped.
 */
#include "nuv-device-trust/Classes/Shared/NUVPostureCheckItem.h"

namespace nuv {

NUVPostureCheckItem::~NUVPostureCheckItem() = default;

NUVDocumentSources& NUVPostureCheckItem::documentSources() {
    if (sources_) return *sources_;
    scratch_ = std::make_shared<NUVDocumentSources>();
    return *scratch_;
}

}  // namespace nuv
