#pragma once
// The application, with its toolkit, webview and commands, is a library beside the executable, opened only in
// application mode: the credential prompt, which the executable holds itself, then loads none of them.
namespace tw::host {

// The function the application's library exports: it starts the application and ends the process itself.
inline constexpr char kApplicationEntry[] = "tw_run_application";

// Opens the library `file_name` beside the executable and hands the process over to it. Returns only when the
// library cannot be opened or holds no entry, after a report on standard error, with the failure status.
int run_application_library(const char* file_name);

}  // namespace tw::host
