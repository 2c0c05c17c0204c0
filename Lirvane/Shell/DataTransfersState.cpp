/*
 * Keeps the rows in a vector and emits a signal with the row's index after each change.
 * Out-of-range indexes are ignored, and progress signals only on a real change.
 */
#include "Lirvane/Shell/DataTransfersState.h"

#include <cmath>

namespace nuv {

DataTransfersState::DataTransfersState(QObject* parent) : QObject(parent) {}

int DataTransfersState::indexOf(const std::string& id) const {
    // A linear scan that returns the first match, or -1 when none matches.
    for (std::size_t i = 0; i < dataTransfers_.size(); ++i)
        if (dataTransfers_[i].id == id) return static_cast<int>(i);
    return -1;
}

void DataTransfersState::append(DataTransferItem item) {
    dataTransfers_.push_back(std::move(item));
    Q_EMIT transferInserted(static_cast<int>(dataTransfers_.size()) - 1);
}

void DataTransfersState::removeAt(int index) {
    // Also absorbs the -1 that indexOf gives for an unknown id.
    if (index < 0 || static_cast<std::size_t>(index) >= dataTransfers_.size()) return;
    dataTransfers_.erase(dataTransfers_.begin() + index);
    Q_EMIT transferRemoved(index);
}

void DataTransfersState::setProgress(int index, float progress) {
    if (index < 0 || static_cast<std::size_t>(index) >= dataTransfers_.size()) return;
    float& current = dataTransfers_[static_cast<std::size_t>(index)].progress;
    // NaN never equals itself, so two NaNs count as the same and emit nothing.
    const bool same = std::isnan(current) ? std::isnan(progress) : current == progress;
    if (same) return;
    current = progress;
    Q_EMIT progressChanged(index);
}

}  // namespace nuv
