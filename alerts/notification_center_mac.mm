// Implements zf::alerts::NotificationCenter (alerts/notification_presenter.h)
// over UNUserNotificationCenter, and ZelorNotificationDelegate, which hands
// the centre's two delegate calls to MacosPresenter. It only forwards: when
// to ask, what to show, with or without sound, and what a click does are
// the presenter's (alerts/native_notifications.cc).
//
// A reviewer on a Mac checks, in the packaged application: the first start
// asks for permission to show alerts with sound; an alert queued by the
// monitor appears within about a second, also while the application is
// frontmost (banner and list), with the default sound unless the sound
// preference is off; clicking it opens the dashboard, dismissing it does
// not; refusing the permission shows nothing and records
// "permission_denied".
#import <Foundation/Foundation.h>
#import <UserNotifications/UserNotifications.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "alerts/native_notifications.h"
#include "alerts/notification_center_mac.h"

@interface ZelorNotificationDelegate : NSObject <UNUserNotificationCenterDelegate> {
 @public
  std::weak_ptr<zf::alerts::MacosPresenter> presenter;
}
@end

@implementation ZelorNotificationDelegate
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions))completionHandler {
  (void)center;
  (void)notification;
  UNNotificationPresentationOptions options = 0;
  if (auto alive = presenter.lock()) {
    unsigned chosen = alive->presentation_options();
    if (chosen & zf::alerts::kPresentBanner) options |= UNNotificationPresentationOptionBanner;
    if (chosen & zf::alerts::kPresentList) options |= UNNotificationPresentationOptionList;
    if (chosen & zf::alerts::kPresentSound) options |= UNNotificationPresentationOptionSound;
  }
  completionHandler(options);
}

- (void)userNotificationCenter:(UNUserNotificationCenter*)center
    didReceiveNotificationResponse:(UNNotificationResponse*)response
             withCompletionHandler:(void (^)(void))completionHandler {
  (void)center;
  auto alive = presenter.lock();
  if (!alive) {
    completionHandler();
    return;
  }
  try {
    alive->notification_response(std::string(response.actionIdentifier.UTF8String),
                                 std::string(UNNotificationDefaultActionIdentifier.UTF8String),
                                 [completionHandler] { completionHandler(); });
  } catch (...) {
    // The completion has run; a failure must not unwind into the framework.
  }
}
@end

namespace zf::alerts {
namespace {

NSString* ns(const std::string& text) { return [NSString stringWithUTF8String:text.c_str()] ?: @""; }

class NativeNotificationCenter final : public NotificationCenter {
 public:
  void set_delegate(MacosPresenter* delegate) override {
    delegate_ = [[ZelorNotificationDelegate alloc] init];
    delegate_->presenter = delegate->weak_from_this();
    center().delegate = delegate_;
  }

  void request_authorization(std::function<void(bool granted, bool failed)> done) override {
    [center() requestAuthorizationWithOptions:(UNAuthorizationOptionAlert | UNAuthorizationOptionSound)
                            completionHandler:^(BOOL granted, NSError* error) {
                              done(granted, error != nil);
                            }];
  }

  void add(const NotificationRequest& request, std::function<void(bool failed)> done) override {
    UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
    content.title = ns(request.title);
    content.body = ns(request.body);
    if (request.sound) content.sound = [UNNotificationSound defaultSound];
    UNNotificationRequest* native = [UNNotificationRequest requestWithIdentifier:ns(request.identifier)
                                                                         content:content
                                                                         trigger:nil];
    [center() addNotificationRequest:native
               withCompletionHandler:^(NSError* error) {
                 done(error != nil);
               }];
  }

 private:
  // currentNotificationCenter raises outside an application bundle.
  UNUserNotificationCenter* center() {
    if (center_ == nil) {
      @try {
        center_ = [UNUserNotificationCenter currentNotificationCenter];
      } @catch (NSException* exception) {
        throw std::runtime_error("no notification centre");
      }
    }
    return center_;
  }

  UNUserNotificationCenter* center_ = nil;
  ZelorNotificationDelegate* delegate_ = nil;  // the centre holds it weakly
};

}  // namespace

std::unique_ptr<NotificationCenter> native_notification_center() {
  return std::make_unique<NativeNotificationCenter>();
}

}  // namespace zf::alerts
