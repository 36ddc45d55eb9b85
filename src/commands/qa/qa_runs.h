#pragma once
// QA runs: the process-wide registry, starting a run, its worker, status and abort.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "commands/qa/run_registry.h"

namespace tw::commands::qa {

struct QaRecord {
  QaRecord(std::filesystem::path folder, std::optional<std::uint64_t> report_mtime)
      : pre_run_report_mtime_ms(report_mtime), project(std::move(folder)) {}

  const std::optional<std::uint64_t> pre_run_report_mtime_ms;
  const std::filesystem::path project;  // canonical
  RunStateCell cell{std::chrono::steady_clock::now()};
  const std::shared_ptr<proc::ProcControl> control = proc::new_proc_control();
  const std::uint64_t started_at_ms = now_unix_ms();
};

using QaRegistry = RunRegistry<QaRecord>;
QaRegistry& qa_registry();  // the one of this process

// Hands a run's body to a thread of its own; the default is the runtime's blocking pool.
using RunSpawner = std::function<void(std::function<void()>)>;

struct QaRunOptions {
  std::chrono::nanoseconds timeout = kQaRunTimeout;
  RunSpawner spawn;  // empty: runtime::spawn_blocking
};

// The checks, the registration and the hand-off of qa_start; resolves with the receipt
// {"runId", "event", "startedAtMs"[, "preRunReportMtimeMs"]} as soon as the run is registered.
Result<ordered_json, QaError> start_qa_run(std::shared_ptr<app::App> app, QaRegistry& registry,
                                           std::string_view project_path, std::string_view run_id,
                                           const QaRunOptions& options = {});

// The status of any registered id (its form is not checked); abort also cancels the run's child.
Result<ordered_json, QaError> qa_run_status(const QaRegistry& registry, std::string_view run_id);
Result<ordered_json, QaError> abort_qa_run(const QaRegistry& registry, std::string_view run_id);

// The body of one run: the child with its lines as events, then the final state. Always records an end.
void qa_worker(const proc::ProcRequest& request, std::shared_ptr<proc::OutputLineSink> sink,
               std::shared_ptr<QaRecord> record);

}  // namespace tw::commands::qa
