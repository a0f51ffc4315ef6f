// Implements zf::tray::MacApplication (tray/status_bar_facility.h) over
// NSApplication and the main dispatch queue, with ZelorApplicationDelegate
// for the reopen call, and system_tray_facility() for macOS. It only
// forwards: what reopening does, what runs on the main queue and when the
// loop stops are decided by the tray and StatusBarFacility.
//
// A reviewer on a Mac checks: a development run shows no Dock icon (an
// accessory application; the bundle says so in its Info.plist); opening
// the running application again from the Finder opens the dashboard; tasks
// scheduled from other threads run on the main thread, also while the menu
// is open; "Sair" ends [NSApp run] at once, without waiting for an event.
#import <AppKit/AppKit.h>

#include <dispatch/dispatch.h>

#include <chrono>
#include <functional>
#include <memory>

#include "alerts/notification_center_mac.h"
#include "tray/status_item_mac.h"

// NSApplication holds its delegate weakly; the application object keeps it.
@interface ZelorApplicationDelegate : NSObject <NSApplicationDelegate> {
 @public
  std::function<void()> reopen;
}
@end

@implementation ZelorApplicationDelegate
- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)flag {
  (void)sender;
  (void)flag;
  if (reopen) reopen();
  return YES;
}
@end

namespace zf::tray {
namespace {

class NativeApplication final : public MacApplication {
 public:
  bool available() override { return [NSApplication sharedApplication] != nil; }

  void set_reopen_handler(std::function<void()> reopen) override {
    if (delegate_ == nil) delegate_ = [[ZelorApplicationDelegate alloc] init];
    delegate_->reopen = std::move(reopen);
    [NSApplication sharedApplication].delegate = delegate_;
  }

  void schedule(std::chrono::milliseconds delay, std::function<void()> task) override {
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(delay.count()) * NSEC_PER_MSEC),
                   dispatch_get_main_queue(), ^{
                     try {
                       task();
                     } catch (...) {
                       // A C++ failure must not unwind through the main queue.
                     }
                   });
  }

  void run() override {
    NSApplication* application = [NSApplication sharedApplication];
    [application setActivationPolicy:NSApplicationActivationPolicyAccessory];
    [application run];
  }

  void stop() override {
    [NSApp stop:nil];
    // stop: ends the loop after the next event; this one comes at once.
    NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                       location:NSZeroPoint
                                  modifierFlags:0
                                      timestamp:0
                                   windowNumber:0
                                        context:nil
                                        subtype:0
                                          data1:0
                                          data2:0];
    [NSApp postEvent:wake atStart:YES];
  }

 private:
  ZelorApplicationDelegate* delegate_ = nil;
};

}  // namespace

std::unique_ptr<TrayFacility> system_tray_facility(platform::Env&) {
  return std::make_unique<StatusBarFacility>(std::make_unique<NativeApplication>(), native_status_item(),
                                             alerts::native_notification_center());
}

}  // namespace zf::tray
