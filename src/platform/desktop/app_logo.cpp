#include "platform/desktop/app_logo.hpp"

namespace qorvi::desktop {

GdkPixbuf* app_logo(std::span<const EmbeddedAsset> assets, int size) {
    const AssetResponse file = serve_asset(assets, kAppLogoKey);
    if (file.status != 200) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Scaled as it is decoded: the logo is drawn far smaller than it is made.
    gdk_pixbuf_loader_set_size(loader, size, size);
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file.body.data()), file.body.size(), nullptr);
    // Closed in any case: a loader left open complains as it goes.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* logo = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (logo) g_object_ref(logo);
    g_object_unref(loader);
    return logo;
}

}  // namespace qorvi::desktop
