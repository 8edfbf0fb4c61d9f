#pragma once
// Keeps the page's input in the order the window hands it to the web view.
//
// The web view hands the page key events and the mouse's on two queues, each
// one event at a time once the page has handled the one before, the one queue
// regardless of the other: on a busy machine a click on Send could reach the
// page ahead of the last keys of a name, which then landed on the button, and
// keys typed right after a click could reach the page between its press and
// its release (after a double click they replaced a word not yet selected).
// So the window counts what it hands to the view on each queue, the key
// presses and releases and those of the mouse's first button, the page's
// bridge counts what it receives, and an event of the one queue waits while
// some of the other's handed on before it have not reached the page: a press
// or release of a mouse button on the page waits for the keys, a key for the
// first button's presses and releases. (The other buttons are not counted: a
// press of the right one opens the view's menu, which takes its release from
// the page.) An event waits with whatever input of the window comes after it,
// so that a click stays whole and nothing typed after it comes first; what
// was held goes on in order, an event that must wait waiting again in its
// turn. An event with none on their way goes through at once. From its
// commit a new page has, as far as the window knows, received nothing until
// its bridge says otherwise: from the first input after a load, an event
// waits as it would later.
//
// The wait is bounded by the page's progress: an event goes on once the page
// has received none of those it waits for within the bound, as when a key
// never reaches it (an input method kept it) or the page hangs. A slow page
// still working through them keeps the event waiting; those it waits for are
// only events handed on before it, since what comes after is held behind it.
// Pointer motion, crossing and scrolling are not counted and wait for
// nothing, unless held behind an event that waits.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace qorvi::desktop {

class InputOrder {
public:
    /// The longest an event waits while none of the events it waits for reaches the page.
    static constexpr std::chrono::milliseconds kBound{1000};

    /// `window` holds `view`; `cancel` ends the scripts run for the window.
    InputOrder(GtkWidget* window, WebKitWebView* view, GCancellable* cancel);
    ~InputOrder();
    InputOrder(const InputOrder&) = delete;
    InputOrder& operator=(const InputOrder&) = delete;

    /// Every event from the display comes through here, in place of
    /// gtk_main_do_event: it goes on now, or after the event it follows.
    void from_display(GdkEvent* event);
    /// The view's handler of key and mouse button presses and releases, run before WebKit's.
    void to_view(const GdkEvent* event);
    /// The page's bridge says how many key events and how many presses and
    /// releases of the mouse's first button the page has received.
    void page_received(std::uint64_t keys, std::uint64_t buttons);
    /// A new page has taken the old one's place, or the page's process has
    /// ended: what was held goes on, what the old page had not received is
    /// waited for no more, and the new page's counts start from nothing.
    /// Until its bridge speaks the window knows of none of its input
    /// received, so an event waits as it would for any page, within the bound.
    void page_gone();
    /// The window is being destroyed: what was held goes nowhere.
    void window_gone();

private:
    // The view's two queues to the page.
    enum class Queue { keys, buttons };

    // The events of one queue, as handed to the view and as received by the page.
    struct Count {
        std::uint64_t handed = 0;  // handed to the view since this page took over
        std::uint64_t received = 0;  // as the page last said
        std::uint64_t given_up = 0;  // handed on, but never reached the page within a bound
        std::uint64_t outstanding() const;
        /// The page's count; answers whether it has received more than before.
        bool page_says(std::uint64_t count);
    };

    // A key event as the display sent it: an input method that takes a key
    // and gives it back, and WebKit handing GTK a key the page did not take,
    // send the same event again.
    struct KeyMark {
        GdkEventType type = GDK_NOTHING;
        guint32 time = 0;
        guint16 code = 0;
        bool operator==(const KeyMark&) const = default;
    };

    Count& count(Queue queue) { return counts_[static_cast<std::size_t>(queue)]; }
    const Count& count(Queue queue) const { return counts_[static_cast<std::size_t>(queue)]; }
    /// The queue whose events handed before it `event` waits for, if it must wait.
    std::optional<Queue> must_wait(GdkEvent* event) const;
    bool over_view(GdkEvent* event) const;
    bool of_window(GdkEvent* event) const;
    bool handed_before(const GdkEventKey* event) const;
    /// Starts the wait of the event at the front of what is held.
    void wait_for(Queue queue);
    /// Asks the page's bridge for its counts, now and with each event until it has what was handed.
    void ask_page();
    void start_bound();
    /// Hands on what is held, in order, up to an event that must wait.
    void release();
    void pass_on(GdkEvent* event);
    static gboolean on_bound(gpointer self);
    void end_timer();
    void drop_held();

    GtkWidget* window_;
    WebKitWebView* view_;
    GCancellable* cancel_;

    bool page_counts_ = false;  // this page's bridge has said what it received
    std::array<Count, 2> counts_{};
    std::array<KeyMark, 16> recent_{};
    std::size_t next_mark_ = 0;

    std::deque<GdkEvent*> held_;  // copies, owned, in the order they came
    bool waiting_ = false;  // the event at the front waits for the page
    Queue awaited_ = Queue::keys;  // the queue it waits for
    bool releasing_ = false;
    guint timer_ = 0;
    GdkEvent* dispatching_ = nullptr;  // the display's event being handed to GTK
};

}  // namespace qorvi::desktop
