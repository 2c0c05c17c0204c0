#pragma once

#include <QObject>

#include <string>
#include <vector>

#include "Lirvane/Shell/DataTransferItem.h"

namespace nuv {

// The rows of the transfers window, in the order they were added. Every
// change is announced with the index of the row it touched, so that a view
// redraws that row alone. Main thread only.
class DataTransfersState : public QObject {
    Q_OBJECT

public:
    explicit DataTransfersState(QObject* parent = nullptr);

    const std::vector<DataTransferItem>& dataTransfers() const { return dataTransfers_; }

    // The index of the first row with this id (exact comparison), or -1.
    int indexOf(const std::string& id) const;

    void append(DataTransferItem item);
    // Out-of-range indexes are ignored.
    void removeAt(int index);
    // Announces nothing when the value is the same (NaN counts as equal to NaN).
    void setProgress(int index, float progress);

Q_SIGNALS:
    void transferInserted(int index);
    void transferRemoved(int index);
    void progressChanged(int index);

private:
    std::vector<DataTransferItem> dataTransfers_;
};

}  // namespace nuv
