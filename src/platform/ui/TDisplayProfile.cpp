/*
 * Fetches the profile in blocking round trips to the X server: connect, look up the property's
 * name, read its value. A step that fails gives an empty result, not an error. The connection and
 * both replies have owners that release them on every return. Install opens no connection itself;
 * it only registers Read, called for the default display.
 */
#include "ui/TDisplayProfile.h"

#include "graphics/TColorProfile.h"
#include "graphics/TColorTransform.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct TConnectionCloser {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

} // namespace

std::vector<uint8_t> TDisplayProfile::Read(const char* displayName)
{
    if (!displayName) {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display)
            return {};
    }
    int screenNumber = 0;
    const std::unique_ptr<xcb_connection_t, TConnectionCloser> c(xcb_connect(displayName, &screenNumber));
    // A failed xcb_connect still returns a connection object, which must be disconnected too.
    if (!c || xcb_connection_has_error(c.get()))
        return {};
    // The first screen's root: where colour managers put the profile of the
    // first output.
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    if (!screens.rem)
        return {};
    const xcb_window_t root = screens.data->root;
    static constexpr char kName[] = "_ICC_PROFILE";
    // The 1 asks only for an existing atom, so looking does not create the name; the length, 12,
    // leaves out the closing zero.
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 1, sizeof kName - 1, kName), nullptr), &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return {}; // no client ever named it: no profile
    // At most the largest profile taken, in 32-bit units; a longer one is
    // left unread.
    const uint32_t units = static_cast<uint32_t>(TColorProfile::kMaxIccBytes / 4);
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c.get(), xcb_get_property(c.get(), 0, root, atom->atom, XCB_ATOM_ANY, 0, units),
                               nullptr),
        &std::free);
    // A missing property has format 0, and bytes left over mean the value was cut short.
    if (!reply || reply->format != 8 || reply->bytes_after > 0)
        return {};
    const int length = xcb_get_property_value_length(reply.get());
    if (length <= 0)
        return {};
    const auto* bytes = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
    // Copied, because the bytes belong to the reply freed on return.
    return std::vector<uint8_t>(bytes, bytes + length);
}

void TDisplayProfile::Install()
{
    TColorTransform::SetDisplayProfileSource([] { return Read(); });
}
