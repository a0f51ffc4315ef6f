// AppKit objects belong to the main thread, while the tray's health
// indicator changes the look from its own: every change is therefore a task
// on the main queue that shows the latest look, so tasks may run late or
// twice and the item still ends up as last asked.
#include "tray/status_bar_facility.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace zf::tray {
namespace {

using namespace std::chrono_literals;

class StatusBarIcon : public TrayIcon {
 public:
  StatusBarIcon(std::shared_ptr<MacApplication> application, std::shared_ptr<StatusItem> item,
                const TrayImage& image, const std::string& title)
      : state_(std::make_shared<State>()), application_(std::move(application)), item_(std::move(item)) {
    state_->image = image.source;
    state_->tooltip = title;
    refresh();
  }

  void set_image(const TrayImage& image) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->image = image.source;
    }
    refresh();
  }

  void set_title(const std::string& title) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->tooltip = title;
    }
    refresh();
  }

  // Separators and the disabled label choose nothing; the default item has
  // no place of its own in a status menu (reopening the application stands
  // in for activating the icon).
  void set_menu(std::vector<MenuItem> items) override {
    std::vector<StatusMenuEntry> entries;
    for (const auto& entry : items)
      entries.push_back({.text = entry.text, .enabled = !entry.disabled && entry.handler, .separator = entry.separator});
    auto handlers = std::make_shared<std::vector<MenuItem>>(std::move(items));
    application_->schedule(0ms, [item = item_, entries, handlers] {
      item->set_menu(entries, [handlers](std::size_t index) {
        if (index >= handlers->size()) return;
        const MenuItem& chosen = (*handlers)[index];
        if (chosen.separator || chosen.disabled || !chosen.handler) return;
        // The menu is AppKit's: nothing may unwind through it.
        try {
          chosen.handler();
        } catch (const std::exception& error) {
          std::fprintf(stderr, "tray: \"%s\" falhou: %s\n", chosen.text.c_str(), error.what());
        }
      });
    });
  }

  void run() override { application_->run(); }

  void stop() override {
    application_->schedule(0ms, [application = application_] { application->stop(); });
  }

 private:
  struct State {
    std::mutex mutex;
    std::filesystem::path image;
    std::string tooltip;
  };

  void refresh() {
    application_->schedule(0ms, [state = state_, item = item_] {
      std::filesystem::path image;
      std::string tooltip;
      {
        std::lock_guard lock(state->mutex);
        image = state->image;
        tooltip = state->tooltip;
      }
      item->show(image, tooltip);
    });
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<MacApplication> application_;
  std::shared_ptr<StatusItem> item_;
};

std::uint32_t big_endian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         bytes[3];
}

}  // namespace

TrayImage png_image(const std::filesystem::path& path) {
  // The signature, then the IHDR chunk: length, type, width, height.
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  unsigned char header[24] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(header), sizeof header) ||
      !std::equal(std::begin(kSignature), std::end(kSignature), header) ||
      std::string(reinterpret_cast<const char*>(header + 12), 4) != "IHDR") {
    throw std::runtime_error("not a PNG image: " + path.string());
  }
  TrayImage image;
  image.source = path;
  image.width = static_cast<int>(big_endian(header + 16));
  image.height = static_cast<int>(big_endian(header + 20));
  if (image.width <= 0 || image.height <= 0) throw std::runtime_error("not a PNG image: " + path.string());
  return image;
}

StatusBarFacility::StatusBarFacility(std::unique_ptr<MacApplication> application, std::unique_ptr<StatusItem> item,
                                     std::unique_ptr<alerts::NotificationCenter> center)
    : application_(std::move(application)), item_(std::move(item)), center_(std::move(center)) {}

bool StatusBarFacility::available() { return application_->available(); }

TrayImage StatusBarFacility::load_image(const std::filesystem::path& path) { return png_image(path); }

std::unique_ptr<TrayIcon> StatusBarFacility::create_icon(const std::string&, const TrayImage& image,
                                                         const std::string& title) {
  return std::make_unique<StatusBarIcon>(application_, item_, image, title);
}

void StatusBarFacility::on_reopen(std::function<void()> reopen) { application_->set_reopen_handler(std::move(reopen)); }

}  // namespace zf::tray
