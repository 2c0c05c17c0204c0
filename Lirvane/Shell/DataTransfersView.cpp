/*
 * Shows the transfers window's list: one DataTransferRow for each entry of the view's
 * DataTransfersState, held in the same order in rows_ and in listLayout_. The state's signals call
 * insertRow, removeRow and updateRow by index, so rows_ stays aligned with dataTransfers() only
 * while each announcement is handled in the order the state made it. Each row combines an
 * ElidedTextLabel, a percentage label and a QProgressBar, all set by its setProgress. After each
 * insertion or removal, updateListHeight fits the scroll area to the list, up to
 * kMaximumListHeight.
 */
#include "Lirvane/Shell/DataTransfersView.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Lirvane/Messages.h"
#include "Lirvane/Shell/DataTransfersState.h"

namespace nuv {

namespace {

// The bar's resolution: a tenth of a per cent.
constexpr int kBarSteps = 1000;
// Sizes are in device-independent pixels, the unit the window's layout was
// drawn in; the row text is 13 of them high.
constexpr int kTextPixelSize = 13;

// The explicit length converts the whole std::string, including any embedded NUL bytes, instead of
// stopping at the first one.
QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// ---- ElidedTextLabel

ElidedTextLabel::ElidedTextLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // A horizontal Ignored policy lets the layout shrink the label below its text width, which is
    // what makes eliding happen.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedTextLabel::setFullText(const QString& text) {
    setText(text);
    // Tooltips guess rich text as labels do: hand them the text escaped.
    setToolTip(QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>"));
    update();
}

QString ElidedTextLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width(), Qt::TextSingleLine);
}

QSize ElidedTextLabel::sizeHint() const { return minimumSizeHint(); }

// Only the margins count toward the width, so a long text never widens the row. The height is one
// line of the current font.
QSize ElidedTextLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    return {margins.left() + margins.right(), fontMetrics().height() + margins.top() + margins.bottom()};
}

// QLabel's own painting is replaced so that the elided text is drawn while text() keeps the full
// text.
void ElidedTextLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          palette(), isEnabled(), shownText(), foregroundRole());
}

// ---- DataTransferRow

DataTransferRow::DataTransferRow(const DataTransferItem& item, QWidget* parent)
    : QWidget(parent), id_(item.id) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    divider_ = new QFrame(this);
    divider_->setFrameShape(QFrame::HLine);
    divider_->setFrameShadow(QFrame::Plain);
    divider_->setForegroundRole(QPalette::Mid);
    divider_->setFixedHeight(1);
    column->addWidget(divider_);

    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 10, 0, 4);
    text_ = new ElidedTextLabel(this);
    text_->setFullText(DataTransfersView::GetLocalizedDescription(item.filename));
    percentage_ = new QLabel(this);
    percentage_->setTextFormat(Qt::PlainText);
    percentage_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Stays hidden until setProgress has a finite value to show.
    percentage_->hide();
    line->addWidget(text_, 1);
    line->addWidget(percentage_);
    column->addLayout(line);

    bar_ = new QProgressBar(this);
    bar_->setTextVisible(false);
    bar_->setRange(0, kBarSteps);
    column->addWidget(bar_);
    column->addSpacing(10);

    // Runs the same path as a later update, so a NaN progress makes the bar start out
    // indeterminate.
    setProgress(item.progress);
}

void DataTransferRow::setProgress(float progress) {
    const auto percentage = DataTransfersView::percentageText(progress);
    // Skips setText when nothing changed, so a progress update that moves the bar but not the
    // whole per cent does not redraw the label.
    if (percentage && percentage_->text() != *percentage) percentage_->setText(*percentage);
    percentage_->setHidden(!percentage);

    if (std::isnan(progress)) {
        if (bar_->maximum() != 0) bar_->setRange(0, 0);  // indeterminate
        return;
    }
    if (bar_->maximum() == 0) bar_->setRange(0, kBarSteps);
    const float filled = std::clamp(progress, 0.0f, 1.0f);
    // Example: 0.4567 × 1000 = 456.7, which rounds to 457. A progress of 1.3 or +infinity clamps
    // to 1000, and -infinity clamps to 0.
    bar_->setValue(static_cast<int>(std::lround(filled * kBarSteps)));
}

void DataTransferRow::setDividerVisible(bool visible) { divider_->setVisible(visible); }

// ---- DataTransfersView

DataTransfersView::DataTransfersView(QWidget* parent)
    : QWidget(parent), transfersState_(new DataTransfersState(this)) {
    setFixedWidth(kWidth);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(15, 10, 15, 10);
    outer->setSpacing(0);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    list_ = new QWidget;
    QFont font = QApplication::font();
    font.setPixelSize(kTextPixelSize);
    // The rows are children of list_, so they take this font unless a row sets its own.
    list_->setFont(font);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 5, 0);
    listLayout_->setSpacing(0);
    listLayout_->addStretch(1);
    scroll_->setWidget(list_);
    outer->addWidget(scroll_);

    // With this as the context object, the connections end when the view is destroyed.
    connect(transfersState_, &DataTransfersState::transferInserted, this, [this](int i) { insertRow(i); });
    connect(transfersState_, &DataTransfersState::transferRemoved, this, [this](int i) { removeRow(i); });
    connect(transfersState_, &DataTransfersState::progressChanged, this, [this](int i) { updateRow(i); });
    updateListHeight();
}

QString DataTransfersView::GetLocalizedDescription(const std::string& fileName) {
    return fromUtf8(Messages::getOpeningFileNotificationMessage(fileName));
}

std::optional<QString> DataTransfersView::percentageText(float progress) {
    if (!std::isfinite(progress)) return std::nullopt;
    const float scaled = progress * 100.0f;
    if (!std::isfinite(scaled)) return std::nullopt;
    // Written from the truncated float itself: a progress far past 1 has no
    // integer of a fixed width, and -0 reads as 0.
    const double whole = static_cast<double>(std::trunc(scaled)) + 0.0;
    // Example: 0.25 becomes 25.0, which truncates to 25 and gives "25%". 0.999 becomes 99.9 and
    // gives "99%".
    return QString::number(whole, 'f', 0) + QLatin1Char('%');
}

DataTransferRow* DataTransfersView::row(int index) const {
    if (index < 0 || index >= rowCount()) return nullptr;
    return rows_[static_cast<std::size_t>(index)];
}

void DataTransfersView::insertRow(int index) {
    const auto& items = transfersState_->dataTransfers();
    // A row can only be placed at an index the state holds, and no further than one past the
    // current rows, so rows_ never gets gaps.
    if (index < 0 || static_cast<std::size_t>(index) >= items.size() || index > rowCount()) return;
    auto* row = new DataTransferRow(items[static_cast<std::size_t>(index)], list_);
    row->setDividerVisible(index != 0);
    // The new first row hides its divider, so the row it displaced at the top shows its divider
    // again.
    if (index == 0 && !rows_.empty()) rows_.front()->setDividerVisible(true);
    rows_.insert(rows_.begin() + index, row);
    // The stretch added in the constructor stays after every row, since index is at most
    // rowCount().
    listLayout_->insertWidget(index, row);
    row->show();
    updateListHeight();
}

void DataTransfersView::removeRow(int index) {
    if (index < 0 || index >= rowCount()) return;
    // Deleting the widget also makes Qt take it out of listLayout_.
    delete rows_[static_cast<std::size_t>(index)];
    rows_.erase(rows_.begin() + index);
    if (index == 0 && !rows_.empty()) rows_.front()->setDividerVisible(false);
    updateListHeight();
}

void DataTransfersView::updateRow(int index) {
    const auto& items = transfersState_->dataTransfers();
    // Both bounds are checked, because rows_ and the state's vector can differ in length if an
    // insertion was refused.
    if (index < 0 || index >= rowCount() || static_cast<std::size_t>(index) >= items.size()) return;
    rows_[static_cast<std::size_t>(index)]->setProgress(items[static_cast<std::size_t>(index)].progress);
}

void DataTransfersView::updateListHeight() {
    const int contentHeight = listLayout_->sizeHint().height();
    // Up to 220 the list shows whole, and beyond that the scroll area keeps 220 and shows its
    // vertical scroll bar.
    scroll_->setFixedHeight(std::min(contentHeight, kMaximumListHeight));
    // The window takes the new size from the view at once, not a turn later.
    updateGeometry();
}

}  // namespace nuv
