#include "platform/desktop/input_order.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace qorvi::desktop {

InputOrder::InputOrder(GtkWidget* window, WebKitWebView* view, GCancellable* cancel)
    : window_(window), view_(view), cancel_(cancel) {}

InputOrder::~InputOrder() {
    end_timer();
    drop_held();
}

void InputOrder::from_display(GdkEvent* event) {
    if (held_.empty()) {
        const auto queue = must_wait(event);
        if (!queue) return pass_on(event);
        held_.push_back(gdk_event_copy(event));
        return wait_for(*queue);
    }
    // Behind a held event: the window's input waits with it, in order, so
    // that a click stays whole and nothing typed after it comes first.
    if (!of_window(event)) return pass_on(event);
    const GdkEventType type = event->type;
    // A key an input method took and now gives back was handed on before the held event.
    if ((type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE) && handed_before(&event->key)) return pass_on(event);
    // The view counts a double or triple click from its presses' times, which
    // the held presses keep; GDK's extra event for it would count once more
    // once it no longer comes right behind its press.
    if ((type == GDK_2BUTTON_PRESS || type == GDK_3BUTTON_PRESS) && over_view(event)) return;
    held_.push_back(gdk_event_copy(event));
}

void InputOrder::to_view(const GdkEvent* event) {
    // Only the display's own events count: WebKit hands GTK again, for the
    // window's shortcuts, a copy of a key the page did not take, and that one
    // has reached the page already.
    if (event != dispatching_) return;
    switch (event->type) {
        case GDK_KEY_PRESS:
        case GDK_KEY_RELEASE:
            if (handed_before(&event->key)) return;
            recent_[next_mark_++ % recent_.size()] = {event->type, event->key.time, event->key.hardware_keycode};
            ++count(Queue::keys).handed;
            break;
        case GDK_BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
            // Only the first button counts: the page receives each of its
            // presses and releases, also on a disabled control, and whatever
            // the page's handlers prevent. A press of the right one opens the
            // view's menu, which takes the release from the page. GDK's extra
            // event of a double or triple click gives the page no event of its
            // own: the view makes the page's press of the pair from one of them.
            if (event->button.button == 1) ++count(Queue::buttons).handed;
            break;
        default:
            break;
    }
}

std::uint64_t InputOrder::Count::outstanding() const {
    return handed > received + given_up ? handed - received - given_up : 0;
}

bool InputOrder::Count::page_says(std::uint64_t count) {
    const bool progress = count > received;
    received = count;
    // Events given up on that reached the page after all are no longer missing.
    if (handed < received + given_up) given_up = handed > received ? handed - received : 0;
    return progress;
}

void InputOrder::page_received(std::uint64_t keys, std::uint64_t buttons) {
    const bool first_word = !page_counts_;
    page_counts_ = true;
    const bool keys_progress = count(Queue::keys).page_says(keys);
    const bool buttons_progress = count(Queue::buttons).page_says(buttons);
    if (!waiting_) return;
    if (count(awaited_).outstanding() == 0) return release();
    if (awaited_ == Queue::keys ? keys_progress : buttons_progress) start_bound();
    // An event that began to wait before this page's bridge was there to be
    // asked: the page now says, with each event, what it has.
    if (first_word) ask_page();
}

void InputOrder::page_gone() {
    page_counts_ = false;
    // The new page counts from nothing. What the old one had not received
    // may reach the new one, or never: it is waited for no more, and counts
    // as received once the new page says so.
    for (Count& c : counts_) {
        const std::uint64_t unknown = c.outstanding();
        c = {.handed = unknown, .received = 0, .given_up = unknown};
    }
    // What was held goes on; what comes from now on waits for the new page as it would for any.
    if (!held_.empty()) release();
}

void InputOrder::window_gone() {
    end_timer();
    drop_held();
    waiting_ = false;
    page_counts_ = false;
    window_ = nullptr;
    view_ = nullptr;
}

// A press or release of a mouse button on the page while key events handed
// to the view have not reached it, or a key for the page while presses and
// releases of the first button have not; and no grab (an open menu, a modal
// dialog) takes it.
std::optional<InputOrder::Queue> InputOrder::must_wait(GdkEvent* event) const {
    if (gtk_grab_get_current() != nullptr) return std::nullopt;
    switch (event->type) {
        case GDK_BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
            if (over_view(event) && count(Queue::keys).outstanding() > 0) return Queue::keys;
            break;
        case GDK_KEY_PRESS:
        case GDK_KEY_RELEASE:
            if (of_window(event) && gtk_window_get_focus(GTK_WINDOW(window_)) == GTK_WIDGET(view_) &&
                !handed_before(&event->key) && count(Queue::buttons).outstanding() > 0) {
                return Queue::buttons;
            }
            break;
        default:
            break;
    }
    return std::nullopt;
}

bool InputOrder::over_view(GdkEvent* event) const { return view_ && gtk_get_event_widget(event) == GTK_WIDGET(view_); }

bool InputOrder::of_window(GdkEvent* event) const {
    switch (event->type) {
        case GDK_MOTION_NOTIFY:
        case GDK_BUTTON_PRESS:
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
        case GDK_KEY_PRESS:
        case GDK_KEY_RELEASE:
        case GDK_ENTER_NOTIFY:
        case GDK_LEAVE_NOTIFY:
        case GDK_SCROLL:
        case GDK_TOUCH_BEGIN:
        case GDK_TOUCH_UPDATE:
        case GDK_TOUCH_END:
        case GDK_TOUCH_CANCEL:
        case GDK_TOUCHPAD_SWIPE:
        case GDK_TOUCHPAD_PINCH:
            break;
        default:
            return false;
    }
    return window_ && event->any.window && gdk_window_get_toplevel(event->any.window) == gtk_widget_get_window(window_);
}

bool InputOrder::handed_before(const GdkEventKey* event) const {
    const KeyMark mark{event->type, event->time, event->hardware_keycode};
    return std::ranges::find(recent_, mark) != recent_.end();
}

void InputOrder::wait_for(Queue queue) {
    waiting_ = true;
    awaited_ = queue;
    start_bound();
    ask_page();
}

void InputOrder::ask_page() {
    // The page says what it has now, and again with each event until it has them all.
    const Count& keys = count(Queue::keys);
    const Count& buttons = count(Queue::buttons);
    const std::string ask =
        fmt::format("window.__QORVI__ && window.__QORVI__.awaitInput && window.__QORVI__.awaitInput({}, {})",
                    keys.handed - keys.given_up, buttons.handed - buttons.given_up);
    webkit_web_view_evaluate_javascript(view_, ask.c_str(), -1, nullptr, nullptr, cancel_, nullptr, nullptr);
}

void InputOrder::start_bound() {
    end_timer();
    timer_ = g_timeout_add(static_cast<guint>(kBound.count()), &on_bound, this);
}

gboolean InputOrder::on_bound(gpointer data) {
    auto* self = static_cast<InputOrder*>(data);
    self->timer_ = 0;
    Count& awaited = self->count(self->awaited_);
    // A page whose bridge has not spoken since it loaded cannot have said what it received.
    const char* silent = self->page_counts_ ? "" : " (the page has said nothing of its input since it loaded)";
    if (self->awaited_ == Queue::keys) {
        const bool press = !self->held_.empty() && self->held_.front()->type == GDK_BUTTON_PRESS;
        core::log_err("window",
                      "a {} on the page waited for {} key events typed before it, and none reached the page in {} "
                      "ms{}; it goes on",
                      press ? "press" : "button's release", awaited.outstanding(), kBound.count(), silent);
    } else {
        core::log_err("window",
                      "a key waited for {} presses and releases of the mouse's first button on the page before it, and "
                      "none reached the page in {} ms{}; it goes on",
                      awaited.outstanding(), kBound.count(), silent);
    }
    awaited.given_up += awaited.outstanding();
    self->release();
    return G_SOURCE_REMOVE;
}

void InputOrder::release() {
    if (releasing_) return;  // the loop below, further out, goes on
    end_timer();
    waiting_ = false;
    releasing_ = true;
    // The event at the front has had its wait; one further back that comes
    // after events of the other queue handed on before it waits for them in turn.
    bool front_waited = true;
    while (!held_.empty() && !waiting_) {
        if (!front_waited) {
            if (const auto queue = must_wait(held_.front())) {
                wait_for(*queue);
                break;
            }
        }
        front_waited = false;
        GdkEvent* next = held_.front();
        held_.pop_front();
        pass_on(next);
        gdk_event_free(next);
    }
    releasing_ = false;
}

void InputOrder::pass_on(GdkEvent* event) {
    GdkEvent* outer = std::exchange(dispatching_, event);
    gtk_main_do_event(event);
    dispatching_ = outer;
}

void InputOrder::end_timer() {
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
}

void InputOrder::drop_held() {
    for (GdkEvent* event : held_) gdk_event_free(event);
    held_.clear();
}

}  // namespace qorvi::desktop
