// The window tests' page call (support/gui_test.h) when it gives up: the
// page's answer still arrives later, or when the view goes, and must touch
// nothing of the call that has returned. A write into that call's frame lands
// in whatever frame uses the stack by then (a string, a shared_ptr ...); the
// sanitizer below keeps returned frames apart and reports any such use.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/gui_window.h"
#include "support/gui_test.h"

// Frames of returned functions stay poisoned for a while (AddressSanitizer's
// fake stacks), so a late write into one is reported where it happens.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }

namespace mlk::desktop_lib {
namespace {

using testing::page_call;
using testing::spin;

TEST(PageCall, AnswersThatComeAfterTheCallGaveUpTouchNothingOfIt) {
  ASSERT_TRUE(testing::start_gui()) << "Xvfb and GTK must start";
  platform::WindowSpec spec;
  spec.scheme = "pagecall";
  spec.start_uri = "pagecall://app/";
  spec.message_handler = "h";
  spec.serve = [](const std::string&) {
    platform::WebResponse r;
    r.content_type = "text/html";
    r.body = "<html><body>page</body></html>";
    return r;
  };
  spec.decide_navigation = [](const platform::NavigationRequest&) { return true; };
  spec.on_message = [](std::string, std::string, platform::PageReply) {};
  auto window = platform::NativeWindow::create(std::move(spec));
  ASSERT_TRUE(window) << window.error().to_string();
  (*window)->show();
  void* view = (*window)->web_view();
  ASSERT_TRUE(platform::wait_main_loop([&] { return page_call(view, "return document.body ? 1 : 0") == "1"; },
                                       std::chrono::seconds(60)));

  // Answered a little later, with a text longer than a string keeps inline.
  const std::string late = "await new Promise((r) => setTimeout(r, 200)); return 'an answer that came too late'";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(page_call(view, late, std::chrono::milliseconds(1)), "error: timed out");
    spin(std::chrono::milliseconds(600));
  }
  EXPECT_EQ(page_call(view, "return 'in time'"), "\"in time\"");

  // Never answered: the answer (an error) comes when the view goes.
  EXPECT_EQ(page_call(view, "await new Promise(() => {}); return 1", std::chrono::milliseconds(1)), "error: timed out");
  window->reset();
  spin(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace mlk::desktop_lib
