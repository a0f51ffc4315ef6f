// Implements zf::tray::StatusItem (tray/status_bar_facility.h): an
// NSStatusItem in the system status bar with its NSMenu. It only forwards:
// the image file, tool tip, entries and what a choice does all come from
// StatusBarFacility, which calls this on the main thread only.
//
// A reviewer on a Mac checks: the icon appears in the menu bar in its own
// colours (not a template silhouette) at the bar's height, and changes with
// the monitor's health; the tool tip shows the health title; the menu shows
// seven entries with separators, the version line greyed out; choosing an
// entry runs its action (for example "Abrir Zelor Fenwa" opens the browser);
// "Sair" removes the icon.
#import <AppKit/AppKit.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tray/status_item_mac.h"

// NSMenuItem holds its target weakly; the status item keeps this one.
@interface ZelorMenuTarget : NSObject {
 @public
  std::function<void(std::size_t)> chosen;
}
- (void)choose:(NSMenuItem*)sender;
@end

@implementation ZelorMenuTarget
- (void)choose:(NSMenuItem*)sender {
  if (chosen) chosen(static_cast<std::size_t>(sender.tag));
}
@end

namespace zf::tray {
namespace {

NSString* ns(const std::string& text) { return [NSString stringWithUTF8String:text.c_str()] ?: @""; }

class NativeStatusItem final : public StatusItem {
 public:
  ~NativeStatusItem() override {
    if (item_ != nil) [[NSStatusBar systemStatusBar] removeStatusItem:item_];
  }

  void show(const std::filesystem::path& image, const std::string& tooltip) override {
    NSImage* picture = [[NSImage alloc] initWithContentsOfFile:ns(image.string())];
    if (picture != nil) {
      [picture setTemplate:NO];  // "template" is a C++ keyword: no dot syntax
      CGFloat side = [NSStatusBar systemStatusBar].thickness - 4;
      picture.size = NSMakeSize(side, side);
    }
    item().button.image = picture;
    item().button.toolTip = ns(tooltip);
  }

  void set_menu(const std::vector<StatusMenuEntry>& entries, std::function<void(std::size_t)> chosen) override {
    target_ = [[ZelorMenuTarget alloc] init];
    target_->chosen = std::move(chosen);
    NSMenu* menu = [[NSMenu alloc] init];
    menu.autoenablesItems = NO;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].separator) {
        [menu addItem:[NSMenuItem separatorItem]];
        continue;
      }
      NSMenuItem* line = [[NSMenuItem alloc] initWithTitle:ns(entries[i].text)
                                                    action:@selector(choose:)
                                             keyEquivalent:@""];
      line.target = target_;
      line.tag = static_cast<NSInteger>(i);
      line.enabled = entries[i].enabled;
      [menu addItem:line];
    }
    item().menu = menu;
  }

 private:
  NSStatusItem* item() {
    if (item_ == nil) item_ = [[NSStatusBar systemStatusBar] statusItemWithLength:NSSquareStatusItemLength];
    return item_;
  }

  NSStatusItem* item_ = nil;
  ZelorMenuTarget* target_ = nil;
};

}  // namespace

std::unique_ptr<StatusItem> native_status_item() { return std::make_unique<NativeStatusItem>(); }

}  // namespace zf::tray
