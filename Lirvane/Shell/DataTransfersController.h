#pragma once

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <optional>
#include <string>

#include <QWidget>

namespace nuv {

class DataTransfersState;

// Makes, places, shows and hides the transfers window, and changes its list
// of rows. The window is a small always-on-top window with title, close and
// minimise buttons and a fixed size, whose content is a DataTransfersView; it
// is made hidden with the controller and lives as long as it. Main thread
// only; a QApplication must exist.
class DataTransfersController {
public:
    DataTransfersController();
    virtual ~DataTransfersController();

    DataTransfersController(const DataTransfersController&) = delete;
    DataTransfersController& operator=(const DataTransfersController&) = delete;

    QWidget* window() const { return window_; }

    // Puts the window's top-left corner 40 left of the main screen's right
    // edge less the window's width and 50 below its top. The constructor
    // places the window with this class's own version.
    virtual void moveWindowToDefaultPosition();
    // The state of the window's view; null when the window or its view is missing.
    virtual DataTransfersState* getDataTransfersState() const;

    // A row for `id` at the end of the list, with an unknown progress; nothing
    // when a row has that id already.
    virtual void AddTransferItem(const std::string& id, const std::string& filename);
    // Removes the first row with that id, if any.
    virtual void RemoveTransferItem(const std::string& id);
    // The row's progress becomes bytes/total, or unknown when the total is
    // not above 0; nothing when no row has that id.
    virtual void UpdateTransferProgress(const std::string& id, std::int64_t transferredBytes,
                                        std::int64_t totalBytes);
    virtual int ActiveTransfersCount() const;

    // Shows the window (a minimised one too), puts it in front and back at its
    // default place, without taking the keyboard from the window the user
    // types in. `sender` is not used.
    virtual void showWindow(const void* sender = nullptr);
    // Hides the window; the rows stay.
    virtual void close();

    // The default top-left point of a window of `windowSize` on a screen whose
    // full frame is `screenFrame` (y grows downwards).
    static QPoint defaultTopLeft(const QRect& screenFrame, const QSize& windowSize);

protected:
    // The full frame of the screen the window belongs on: the screen under the
    // pointer, else the primary screen, else the window's; none without screens.
    virtual std::optional<QRect> mainScreenFrame() const;

private:
    QPointer<QWidget> window_;
};

}  // namespace nuv
