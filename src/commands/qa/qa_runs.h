#pragma once
// QA runs: the process-wide registry, starting a run, status and abort.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "commands/qa/qa_rules.h"
#include "commands/runs/run_registry.h"
#include "commands/runs/run_worker.h"

namespace tw::commands::qa {

struct QaRecord : runs::RunRecord {
  QaRecord(std::filesystem::path folder, std::optional<std::uint64_t> report_mtime)
      : pre_run_report_mtime_ms(report_mtime), project(std::move(folder)) {}

  const std::optional<std::uint64_t> pre_run_report_mtime_ms;
  const std::filesystem::path project;  // canonical
};

using QaRegistry = runs::RunRegistry<QaRecord>;
QaRegistry& qa_registry();  // the one of this process

struct QaRunOptions {
  std::chrono::nanoseconds timeout = kQaRunTimeout;
  runs::RunSpawner spawn;  // empty: runtime::spawn_blocking
};

// The checks, the registration and the hand-off of qa_start; resolves with the receipt
// {"runId", "event", "startedAtMs"[, "preRunReportMtimeMs"]} as soon as the run is registered.
Result<ordered_json, QaError> start_qa_run(std::shared_ptr<app::App> app, QaRegistry& registry,
                                           std::string_view project_path, std::string_view run_id,
                                           const QaRunOptions& options = {});

// The status of any registered id (its form is not checked); abort also cancels the run's child.
Result<ordered_json, QaError> qa_run_status(const QaRegistry& registry, std::string_view run_id);
Result<ordered_json, QaError> abort_qa_run(const QaRegistry& registry, std::string_view run_id);

}  // namespace tw::commands::qa
