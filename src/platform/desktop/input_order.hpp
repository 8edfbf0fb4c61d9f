#pragma once
// Keeps a click on the page behind the keys typed before it.
//
// The web view hands the page one key event at a time, each once the page has
// handled the one before, but hands it a mouse press at once: on a busy
// machine a click on Send could reach the page ahead of the last keys of a
// name, which then landed on the button. So the window counts the key events
// it hands to the view, the page's bridge counts those it receives, and a
// press on the page while some are still on their way is held, with whatever
// input of the window comes after it, until the page has them all. A press
// with none on their way goes through at once.
//
// The wait is bounded by the page's progress: a press goes on once the page
// has received none of the keys for the bound, as when a key never reaches
// it (an input method kept it) or the page hangs. A slow page still working
// through the keys keeps the press waiting; the keys it waits for are only
// those typed before it, since what comes after is held behind it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>

namespace qorvi::desktop {

class InputOrder {
public:
    /// The longest a press waits while none of the keys before it reaches the page.
    static constexpr std::chrono::milliseconds kBound{1000};

    /// `window` holds `view`; `cancel` ends the scripts run for the window.
    InputOrder(GtkWidget* window, WebKitWebView* view, GCancellable* cancel);
    ~InputOrder();
    InputOrder(const InputOrder&) = delete;
    InputOrder& operator=(const InputOrder&) = delete;

    /// Every event from the display comes through here, in place of
    /// gtk_main_do_event: it goes on now, or after the press it follows.
    void from_display(GdkEvent* event);
    /// The view's key press and release handler, run before WebKit's.
    void key_to_view(const GdkEventKey* event);
    /// The page's bridge says how many key events the page has received.
    void page_received(std::uint64_t count);
    /// A new page has taken the old one's place, or the page's process has
    /// ended: nothing counts keys until the new page's bridge speaks, and
    /// what was held goes on.
    void page_gone();
    /// The window is being destroyed: what was held goes nowhere.
    void window_gone();

private:
    // A key event as the display sent it: an input method that takes a key
    // and gives it back, and WebKit handing GTK a key the page did not take,
    // send the same event again.
    struct KeyMark {
        GdkEventType type = GDK_NOTHING;
        guint32 time = 0;
        guint16 code = 0;
        bool operator==(const KeyMark&) const = default;
    };

    std::uint64_t outstanding() const;
    bool must_wait(GdkEvent* event) const;
    bool over_view(GdkEvent* event) const;
    bool of_window(GdkEvent* event) const;
    bool handed_before(const GdkEventKey* event) const;
    /// Starts the wait of the press at the front of what is held.
    void wait_for_keys();
    void start_bound();
    /// Hands on what is held, in order, up to a press that must wait.
    void release();
    void pass_on(GdkEvent* event);
    static gboolean on_bound(gpointer self);
    void end_timer();
    void drop_held();

    GtkWidget* window_;
    WebKitWebView* view_;
    GCancellable* cancel_;

    bool page_counts_ = false;  // the page's bridge counts the keys it receives
    std::uint64_t handed_ = 0;  // key events handed to the view since this page took over
    std::uint64_t received_ = 0;  // as the page last said
    std::uint64_t given_up_ = 0;  // handed on, but never reached the page within a bound
    std::array<KeyMark, 16> recent_{};
    std::size_t next_mark_ = 0;

    std::deque<GdkEvent*> held_;  // copies, owned, in the order they came
    bool waiting_ = false;  // the press at the front waits for the page
    bool releasing_ = false;
    guint timer_ = 0;
    GdkEvent* dispatching_ = nullptr;  // the display's event being handed to GTK
};

}  // namespace qorvi::desktop
