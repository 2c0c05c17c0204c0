// The PIN prompt in a program that found no display at start-up and so runs
// a core application, while DISPLAY still names one (Qt told to use its
// offscreen platform): nothing can be shown, and nothing is tried.

#include <QCoreApplication>

#include <cstdlib>

#include <gtest/gtest.h>

#include "Lirvane/Shell/QtPinPrompt.h"

namespace nuv {
namespace {

TEST(PinPromptInACoreApplication, RefusesAtOnceWhateverDisplayIsNamed) {
    static int argc = 1;
    static char name[] = "pin-prompt-core-app-tests";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    ::setenv("DISPLAY", ":99", 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-9", 1);

    PinRequest request;
    request.tokenLabel = "Card";
    EXPECT_FALSE(QtPinPrompt::hasDisplay());
    EXPECT_EQ(QtPinPrompt().askForPin(request).outcome, PinOutcome::NoDisplay);
    QtPinPrompt().showPinLocked(request);  // shows nothing, and returns
}

}  // namespace
}  // namespace nuv
