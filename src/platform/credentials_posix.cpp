// The credential store over the Secret Service. Each entry is an item with the attributes "service" and
// "user" and the target name as its label, in the default collection.
#include <libsecret/secret.h>

#include <string_view>

#include "base/format.h"
#include "platform/credentials.h"
#include "platform/session_bus.h"

namespace tw::platform {
namespace {

using std::chrono::milliseconds;

// After the time limit the call is cancelled; GIO then answers it at once, and this is how long that may take
// before the call is given up without its answer.
constexpr milliseconds kCancelGrace = std::chrono::seconds(2);

const SecretSchema* entry_schema() {
  // Items are matched by their attributes alone, so an entry filed by another build of the program is found.
  static const SecretSchema schema = {
      "io.tarnwick.os.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "the Secret Service failed without a description";
  if (error) g_error_free(error);
  return text;
}

// One asynchronous libsecret call, run on a main context of this thread's own and cancelled when its time limit
// passes. Lives on the heap: a call given up without its answer keeps it, since that answer may still come.
class LimitedCall {
 public:
  static LimitedCall* start(milliseconds limit) { return new LimitedCall(limit); }

  GCancellable* cancellable() const { return cancellable_; }
  static void on_done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<LimitedCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }

  // `finish` applied to the call's result, then the object is freed; none when the call did not answer even to
  // its cancellation (the object then stays).
  template <class Finish>
  auto wait(Finish finish) -> std::optional<decltype(finish(static_cast<GAsyncResult*>(nullptr)))> {
    while (result_ == nullptr && !given_up_) g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
    if (result_ == nullptr) return std::nullopt;
    auto value = finish(result_);
    delete this;
    return value;
  }

  bool timed_out() const { return timed_out_; }

 private:
  explicit LimitedCall(milliseconds limit) : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    limit_ = attach_timer(limit, on_limit);
  }
  ~LimitedCall() {
    for (GSource* s : {limit_, grace_}) {
      if (s == nullptr) continue;
      g_source_destroy(s);
      g_source_unref(s);
    }
    g_object_unref(result_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }

  GSource* attach_timer(milliseconds after, GSourceFunc fn) {
    GSource* s = g_timeout_source_new(static_cast<guint>(after.count()));
    g_source_set_callback(s, fn, this, nullptr);
    g_source_attach(s, context_);
    return s;
  }
  static gboolean on_limit(gpointer data) {
    auto* self = static_cast<LimitedCall*>(data);
    self->timed_out_ = true;
    g_cancellable_cancel(self->cancellable_);
    self->grace_ = self->attach_timer(kCancelGrace, on_grace);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_grace(gpointer data) {
    static_cast<LimitedCall*>(data)->given_up_ = true;
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* limit_ = nullptr;
  GSource* grace_ = nullptr;
  GAsyncResult* result_ = nullptr;
  bool timed_out_ = false;
  bool given_up_ = false;
};

// What a call that passed its time limit reports in place of the service's own text (a cancellation).
std::string time_limit_text(milliseconds limit) {
  const auto n = limit.count();
  if (n % 1000 != 0) return base::format("the Secret Service did not answer within {} milliseconds", n);
  return base::format("the Secret Service did not answer within {} second{}", n / 1000, n == 1000 ? "" : "s");
}

// One call: `begin` starts it with the cancellable, the callback and its data; `finish` reads its result.
template <class Value, class Begin, class Finish>
Result<Value, std::string> limited_call(milliseconds limit, Begin begin, Finish finish) {
  if (auto missing = missing_session_bus()) return Err{std::move(*missing)};
  LimitedCall* call = LimitedCall::start(limit);
  begin(call->cancellable(), LimitedCall::on_done, call);
  bool timed_out = false;
  std::optional<Result<Value, std::string>> done = call->wait([&](GAsyncResult* result) {
    timed_out = call->timed_out();
    return finish(result);
  });
  if (!done || (timed_out && !done->ok())) return Err{time_limit_text(limit)};
  return std::move(*done);
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(milliseconds limit) : limit_(limit) {}

  Result<std::optional<std::string>, std::string> read(const CredentialEntry& entry) override {
    using Read = Result<std::optional<std::string>, std::string>;
    return limited_call<std::optional<std::string>>(
        limit_,
        [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
          secret_password_lookup(entry_schema(), c, done, data, "service", entry.service.c_str(), "user",
                                 entry.user.c_str(), nullptr);
        },
        [](GAsyncResult* result) -> Read {
          GError* error = nullptr;
          gchar* secret = secret_password_lookup_finish(result, &error);
          if (error) {
            if (secret) secret_password_free(secret);
            return Err{take_error(error)};
          }
          if (!secret) return std::optional<std::string>();
          std::optional<std::string> text(secret);
          secret_password_free(secret);
          return text;
        });
  }

  Result<bool, std::string> remove(const CredentialEntry& entry) override {
    return limited_call<bool>(
        limit_,
        [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
          secret_password_clear(entry_schema(), c, done, data, "service", entry.service.c_str(), "user",
                                entry.user.c_str(), nullptr);
        },
        [](GAsyncResult* result) -> Result<bool, std::string> {
          GError* error = nullptr;
          const gboolean removed = secret_password_clear_finish(result, &error);
          if (error) return Err{take_error(error)};
          return removed != FALSE;
        });
  }

 protected:
  Result<Unit, std::string> store_secret(const CredentialEntry& entry, std::string_view secret) override {
    const std::string text(secret);
    return limited_call<Unit>(
        limit_,
        [&](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
          secret_password_store(entry_schema(), SECRET_COLLECTION_DEFAULT, entry.target.c_str(), text.c_str(), c, done,
                                data, "service", entry.service.c_str(), "user", entry.user.c_str(), nullptr);
        },
        [](GAsyncResult* result) -> Result<Unit, std::string> {
          GError* error = nullptr;
          const gboolean stored = secret_password_store_finish(result, &error);
          if (error) return Err{take_error(error)};
          if (!stored) return Err{std::string("the Secret Service did not store the item")};
          return Unit{};
        });
  }

 private:
  milliseconds limit_;
};

}  // namespace

CredentialStore& secret_service_store() {
  // Never destroyed: steps on the blocking pool may still read a token while the process exits.
  static SecretServiceStore* store = new SecretServiceStore(kCredentialCallTimeLimit);
  return *store;
}

std::unique_ptr<CredentialStore> make_secret_service_store(milliseconds time_limit) {
  return std::make_unique<SecretServiceStore>(time_limit);
}

}  // namespace tw::platform
