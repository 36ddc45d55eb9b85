#include "commands/documents/documents_commands.h"

#include "commands/documents/agreement_pdf.h"

namespace tw::commands::documents {

// Runs on the async worker: the worker waits while the dialog is open, then reads and digests the file.
asio::awaitable<app::Outcome> pick_agreement_document(app::CommandInput input) {
  auto picked = pick_agreement_pdf(*input.app);
  if (!picked.ok()) co_return app::Outcome::rejected(serialize_agreement_pdf_error(picked.error()));
  co_return app::Outcome::resolved(to_json(std::move(picked).value()));
}

}  // namespace tw::commands::documents
