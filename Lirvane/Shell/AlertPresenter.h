#pragma once

#include <string>
#include <string_view>

namespace nuv {

// What one modal alert shows.
struct AlertContent {
    std::string title;    // the alert's message text
    std::string message;  // its informative text
    std::string iconName;
    std::string accessibilityIdentifier;
};

inline constexpr std::string_view kAlertIconName = "NuvEdit_Mac.icns";
inline constexpr std::string_view kAlertAccessibilityIdentifier = "NuvEditPromptDialog";
inline constexpr std::string_view kConsentDenyButtonTitle = "Deny";        // the first button
inline constexpr std::string_view kConsentApproveButtonTitle = "Approve";  // the second button

enum class AlertStyle { Error, Warning };

// How a consent prompt ended.
enum class ConsentChoice {
    Approve,
    Deny,
    Closed,  // any other way: closed, dismissed, or no display to show it on
};

// The port that shows Nuv Edit's modal alerts. Both operations are called on
// the main thread and return when the user has closed the alert.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;

    // A modal alert with one default button.
    virtual void runAlert(AlertStyle style, const AlertContent& content) = 0;

    // A modal prompt with the buttons "Deny" (first) and "Approve" (second).
    virtual ConsentChoice runConsent(const AlertContent& content) = 0;
};

}  // namespace nuv
