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
        if (!must_wait(event)) return pass_on(event);
        held_.push_back(gdk_event_copy(event));
        return wait_for_keys();
    }
    // Behind a held press: the window's input waits with it, in order, so
    // that the click stays whole and nothing typed after it comes first.
    if (!of_window(event)) return pass_on(event);
    const GdkEventType type = event->type;
    // A key an input method took and now gives back was handed on before the press.
    if ((type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE) && handed_before(&event->key)) return pass_on(event);
    // The view counts a double or triple click from its presses' times, which
    // the held presses keep; GDK's extra event for it would count once more
    // once it no longer comes right behind its press.
    if ((type == GDK_2BUTTON_PRESS || type == GDK_3BUTTON_PRESS) && over_view(event)) return;
    held_.push_back(gdk_event_copy(event));
}

void InputOrder::key_to_view(const GdkEventKey* event) {
    // Only the display's own events count: WebKit hands GTK again, for the
    // window's shortcuts, a copy of a key the page did not take, and that one
    // has reached the page already.
    if (reinterpret_cast<const GdkEvent*>(event) != dispatching_ || handed_before(event)) return;
    recent_[next_mark_++ % recent_.size()] = {event->type, event->time, event->hardware_keycode};
    ++handed_;
}

void InputOrder::page_received(std::uint64_t count) {
    page_counts_ = true;
    const bool progress = count > received_;
    received_ = count;
    // Keys given up on that reached the page after all are no longer missing.
    if (handed_ < received_ + given_up_) given_up_ = handed_ > received_ ? handed_ - received_ : 0;
    if (!waiting_) return;
    if (outstanding() == 0) return release();
    if (progress) start_bound();
}

void InputOrder::page_gone() {
    page_counts_ = false;
    handed_ = received_ = given_up_ = 0;
    recent_ = {};
    // Nothing waits for a page that does not count.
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

std::uint64_t InputOrder::outstanding() const {
    return handed_ > received_ + given_up_ ? handed_ - received_ - given_up_ : 0;
}

// A press of a button on the page while keys handed to the view have not
// reached it, and no grab (an open menu, a modal dialog) takes the press.
bool InputOrder::must_wait(GdkEvent* event) const {
    return event->type == GDK_BUTTON_PRESS && page_counts_ && outstanding() > 0 && over_view(event) &&
           gtk_grab_get_current() == nullptr;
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

void InputOrder::wait_for_keys() {
    waiting_ = true;
    start_bound();
    // The page says how many it has now, and again with each key until it has them all.
    const std::string ask = fmt::format(
        "window.__QORVI__ && window.__QORVI__.awaitKeys && window.__QORVI__.awaitKeys({})", handed_ - given_up_);
    webkit_web_view_evaluate_javascript(view_, ask.c_str(), -1, nullptr, nullptr, cancel_, nullptr, nullptr);
}

void InputOrder::start_bound() {
    end_timer();
    timer_ = g_timeout_add(static_cast<guint>(kBound.count()), &on_bound, this);
}

gboolean InputOrder::on_bound(gpointer data) {
    auto* self = static_cast<InputOrder*>(data);
    self->timer_ = 0;
    core::log_err("window",
                  "a press on the page waited for {} key events typed before it, and none reached the page in {} "
                  "ms; it goes on",
                  self->outstanding(), kBound.count());
    self->given_up_ += self->outstanding();
    self->release();
    return G_SOURCE_REMOVE;
}

void InputOrder::release() {
    if (releasing_) return;  // the loop below, further out, goes on
    end_timer();
    waiting_ = false;
    releasing_ = true;
    // The press at the front has had its wait; one further back that comes
    // after keys held with it waits for them in turn.
    bool front_waited = true;
    while (!held_.empty() && !waiting_) {
        if (!front_waited && must_wait(held_.front())) {
            wait_for_keys();
            break;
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
