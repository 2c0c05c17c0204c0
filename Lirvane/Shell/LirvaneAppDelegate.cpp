#include "Lirvane/Shell/LirvaneAppDelegate.h"

namespace nuv {

LirvaneAppDelegate& LirvaneAppDelegate::shared() {
    // Never destroyed: event threads may still reach it while the process ends.
    static LirvaneAppDelegate* delegate = new LirvaneAppDelegate;
    return *delegate;
}

}  // namespace nuv
