// The bus through OpenWrt's libubus (built with -DWITH_LIBUBUS=ON in an SDK build).
//
// libubus/libubox/libblobmsg_json calls used, and nothing else of them:
//   ubus_connect, ubus_free, ubus_lookup_id, ubus_invoke (data callback reading req->priv),
//   ubus_add_object (struct ubus_object .name/.type/.methods/.n_methods, struct ubus_object_type
//   .name/.methods/.n_methods, UBUS_METHOD_NOARG), ubus_send_reply, ubus_handle_event on
//   ctx->sock.fd, blob_buf_init, blob_buf_free, blobmsg_add_json_from_string, blobmsg_format_json.
//
// Threading: no uloop. uloop is one loop per process, while fleetd's bus service thread and
// libucilink's callers each own a connection; so serve() polls this context's socket beside the
// stop() eventfd and calls ubus_handle_event itself. Calls on one context stay serialized by the
// Bus contract (one thread at a time); stop(), the one call allowed from any thread, never
// touches the context.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libubox/blobmsg_json.h>
#include <libubus.h>
}

#include "backend.h"
#include "orso/ubus.h"

namespace orso::ubus {

namespace {

using nlohmann::ordered_json;

// A blob_buf released when it goes out of scope.
class BlobBuf {
  public:
    BlobBuf() = default;
    BlobBuf(const BlobBuf&) = delete;
    BlobBuf& operator=(const BlobBuf&) = delete;
    ~BlobBuf() { blob_buf_free(&buf_); }

    // Fills the buffer with a JSON object's members; parse_error when value is no object.
    [[nodiscard]] int fill(const ordered_json& value) {
        if (blob_buf_init(&buf_, 0) != 0) return no_memory;
        return blobmsg_add_json_from_string(&buf_, json_text(value).c_str()) ? ok : parse_error;
    }

    blob_attr* head() const { return buf_.head; }

  private:
    blob_buf buf_{};
};

// A table of blobmsg as JSON; none when it cannot be formatted or reads as no object.
std::optional<ordered_json> json_of(blob_attr* table) {
    if (!table) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> text(blobmsg_format_json(table, true), &std::free);
    if (!text) return std::nullopt;
    ordered_json value = ordered_json::parse(text.get(), nullptr, false);
    if (!value.is_object()) return std::nullopt;
    return value;
}

// libubus hands a method handler the ubus_object it registered; the object is the first member
// of a standard-layout struct so that the handler can get back to our methods from it.
struct Anchor {
    ubus_object object;
    const Methods* methods;
};
static_assert(std::is_standard_layout_v<Anchor>);

// One registered object and everything libubus keeps pointers into; never moves once added.
struct Registration {
    Registration(const std::string& object, Methods methods)
        : name(object), handlers(std::move(methods)) {
        for (const auto& entry : handlers) {
            ubus_method method = UBUS_METHOD_NOARG(entry.first.c_str(), &Registration::dispatch);
            table.push_back(method);
        }
        type.name = name.c_str();
        type.methods = table.data();
        type.n_methods = static_cast<int>(table.size());
        anchor.object.name = name.c_str();
        anchor.object.type = &type;
        anchor.object.methods = table.data();
        anchor.object.n_methods = static_cast<int>(table.size());
        anchor.methods = &handlers;
    }

    // Runs our handler for a call from another client and sends its data before its status.
    static int dispatch(ubus_context* ctx, ubus_object* obj, ubus_request_data* req,
                        const char* method, blob_attr* msg) {
        const Methods& methods = *reinterpret_cast<Anchor*>(obj)->methods;
        auto handler = methods.find(method);
        if (handler == methods.end()) return method_not_found;
        Reply reply;
        // An exception must not unwind through libubus's C frames.
        try {
            reply = handler->second(json_of(msg).value_or(ordered_json::object()));
        } catch (...) {
            return unknown_error;
        }
        if (!reply.data) return reply.status;
        BlobBuf data;
        if (int status = data.fill(*reply.data); status != ok) return status;
        if (int status = ubus_send_reply(ctx, req, data.head()); status != ok) return status;
        return reply.status;
    }

    std::string name;
    Methods handlers;
    std::vector<ubus_method> table;
    ubus_object_type type{};
    Anchor anchor{};
};

// The data of a reply; libubus passes the Reply given to ubus_invoke as the request's priv.
void keep_reply_data(ubus_request* req, int /*type*/, blob_attr* msg) {
    static_cast<Reply*>(req->priv)->data = json_of(msg);
}

class LibubusBus final : public Bus {
  public:
    LibubusBus(ubus_context* ctx, Wakeup wakeup)
        : ctx_(ctx, &ubus_free), wakeup_(std::move(wakeup)) {}

    int lookup(const std::string& object) override {
        uint32_t id;
        return ubus_lookup_id(ctx_.get(), object.c_str(), &id);
    }

    Reply call(const std::string& object, const std::string& method, const ordered_json& args,
               std::chrono::milliseconds timeout) override {
        uint32_t id;
        if (int status = ubus_lookup_id(ctx_.get(), object.c_str(), &id); status != ok) {
            return {status, std::nullopt};
        }
        BlobBuf message;
        if (int status = message.fill(args); status != ok) return {status, std::nullopt};
        Reply reply;
        const int timeout_ms = static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
        reply.status = ubus_invoke(ctx_.get(), id, method.c_str(), message.head(), &keep_reply_data,
                                   &reply, timeout_ms);
        return reply;
    }

    int add_object(const std::string& object, Methods methods) override {
        Registration& added = registrations_.emplace_back(object, std::move(methods));
        int status = ubus_add_object(ctx_.get(), &added.anchor.object);
        if (status != ok) registrations_.pop_back();
        return status;
    }

    int serve() override {
        for (;;) {
            pollfd fds[2] = {{ctx_->sock.fd, POLLIN, 0}, {wakeup_.fd(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return system_error;
            }
            if (fds[1].revents & POLLIN) return wakeup_.clear() ? ok : system_error;
            // Messages that came before the hang-up are still handled.
            if (fds[0].revents & POLLIN) ubus_handle_event(ctx_.get());
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return connection_failed;
        }
    }

    void stop() override { wakeup_.signal(); }

  private:
    // Declared before the context: objects are freed only after ubus_free let go of them.
    std::list<Registration> registrations_;
    std::unique_ptr<ubus_context, decltype(&ubus_free)> ctx_;
    Wakeup wakeup_;
};

}  // namespace

std::unique_ptr<Bus> connect(const char* socket_path) {
    ubus_context* ctx = ubus_connect(configured_socket(socket_path));
    if (!ctx) return nullptr;
    std::optional<Wakeup> wakeup = Wakeup::create();
    if (!wakeup) {
        ubus_free(ctx);
        return nullptr;
    }
    return std::make_unique<LibubusBus>(ctx, std::move(*wakeup));
}

}  // namespace orso::ubus
