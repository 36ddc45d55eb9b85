#include "commands/documents/documents_commands.h"

#include "commands/documents/agreement_pdf.h"

namespace tw::commands::documents {

// Runs whole on the blocking pool: the thread waits while the dialog is open, then reads and digests the file.
asio::awaitable<app::Outcome> pick_agreement_document(app::CommandInput input) {
  auto body = [app = input.app]() -> app::Outcome {
    auto picked = pick_agreement_pdf(*app);
    if (!picked.ok()) return app::Outcome::rejected(to_json(picked.error()));
    return app::Outcome::resolved(to_json(std::move(picked).value()));
  };
  co_return co_await app::on_blocking_pool(std::move(body));
}

}  // namespace tw::commands::documents
