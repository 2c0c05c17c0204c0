#include "Lirvane/Shell/DataTransfersController.h"

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QIcon>
#include <QLayout>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>
#include <limits>

#include "Lirvane/Shell/DataTransfersState.h"
#include "Lirvane/Shell/DataTransfersView.h"
#include "platform/Platform.h"

namespace nuv {

namespace {

constexpr int kRightInset = 40;
constexpr int kTopInset = 50;

void setApplicationIcon(QWidget& window) {
    const auto& bundle = Platform::mainBundle();
    if (bundle.bundlePath().empty()) return;
    const std::string path = (bundle.resourcesPath() / "NuvEdit_Mac.png").string();
    const QString file = QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
    if (QFile::exists(file)) window.setWindowIcon(QIcon(file));
}

}  // namespace

DataTransfersController::DataTransfersController() {
    // Title, close and minimise buttons, no maximise; kept above the windows
    // of every program.
    const Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                  Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                                  Qt::WindowStaysOnTopHint;
    window_ = new QWidget(nullptr, flags);
    window_->setWindowTitle(QStringLiteral("Nuv Edit"));
    setApplicationIcon(*window_);
    // Closing the window only hides it, and never ends the program.
    window_->setAttribute(Qt::WA_QuitOnClose, false);
    window_->setAttribute(Qt::WA_ShowWithoutActivating, true);

    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The window takes the view's size, and the user cannot change it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(new DataTransfersView(window_));

    DataTransfersController::moveWindowToDefaultPosition();
}

DataTransfersController::~DataTransfersController() {
    // A controller that outlives the application (a static at exit) leaves
    // the window alone: widgets cannot be deleted once it is gone.
    if (window_ && QCoreApplication::instance()) delete window_.data();
}

std::optional<QRect> DataTransfersController::mainScreenFrame() const {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen && window_) screen = window_->screen();
    if (!screen) return std::nullopt;
    return screen->geometry();
}

QPoint DataTransfersController::defaultTopLeft(const QRect& screenFrame, const QSize& windowSize) {
    return {screenFrame.x() + screenFrame.width() - windowSize.width() - kRightInset, screenFrame.y() + kTopInset};
}

void DataTransfersController::moveWindowToDefaultPosition() {
    if (!window_) return;
    const auto frame = mainScreenFrame();
    if (!frame) return;
    if (QLayout* layout = window_->layout()) layout->activate();  // the size of the current rows
    window_->move(defaultTopLeft(*frame, window_->frameGeometry().size()));
}

DataTransfersState* DataTransfersController::getDataTransfersState() const {
    if (!window_) return nullptr;
    auto* view = window_->findChild<DataTransfersView*>(QString(), Qt::FindDirectChildrenOnly);
    return view ? view->transfersState() : nullptr;
}

void DataTransfersController::AddTransferItem(const std::string& id, const std::string& filename) {
    DataTransfersState* state = getDataTransfersState();
    if (!state || state->indexOf(id) >= 0) return;
    state->append(DataTransferItem{id, filename, std::numeric_limits<float>::quiet_NaN()});
}

void DataTransfersController::RemoveTransferItem(const std::string& id) {
    DataTransfersState* state = getDataTransfersState();
    if (!state) return;
    state->removeAt(state->indexOf(id));
}

void DataTransfersController::UpdateTransferProgress(const std::string& id, std::int64_t transferredBytes,
                                                     std::int64_t totalBytes) {
    DataTransfersState* state = getDataTransfersState();
    if (!state) return;
    const int index = state->indexOf(id);
    if (index < 0) return;
    // A total of 0 is unknown; so is a negative one, which no response announces.
    const float progress = totalBytes > 0 ? static_cast<float>(transferredBytes) / static_cast<float>(totalBytes)
                                          : std::numeric_limits<float>::quiet_NaN();
    state->setProgress(index, progress);
}

int DataTransfersController::ActiveTransfersCount() const {
    const DataTransfersState* state = getDataTransfersState();
    return state ? static_cast<int>(state->dataTransfers().size()) : 0;
}

void DataTransfersController::showWindow(const void*) {
    if (!window_) return;
    // Placed before it is mapped, so that it does not appear elsewhere first.
    moveWindowToDefaultPosition();
    const Qt::WindowStates states = window_->windowState();
    if (states & Qt::WindowMinimized) window_->setWindowState(states & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    moveWindowToDefaultPosition();
}

void DataTransfersController::close() {
    if (window_) window_->close();
}

}  // namespace nuv
