/*
 * Either runs the self-test and hands back its exit code, or builds the application context and
 * gives it to the shell together with the hooks. The context is built on a second thread while the
 * caller waits in a join, so both can use one job record without a lock. The pages travel into
 * that record, and the finished context or a failure text travels out.
 */
#include "core/app_main.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "core/check_models.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/fatal.h"
#include "core/hooks.h"
#include "core/session.h"
#include "ui/caption_window.h"

namespace {

constexpr std::string_view CHECK_MODELS_SWITCH = "--check-models";

struct ContextJob {
  EmbeddedPages pages;
  std::optional<AppContext> context;
  std::string failure;
};

// An exception leaving a thread's start function would end the process, so its text is kept in the
// job for the joining thread to report.
void* context_thread(void* data) {
  auto& job = *static_cast<ContextJob*>(data);
  try {
    job.context = build_context(std::move(job.pages));
  } catch (const std::exception& failure) {
    job.failure = failure.what();
  }
  return nullptr;
}

AppContext build_context_on_startup_thread(EmbeddedPages pages) {
  ContextJob job{std::move(pages), std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, STARTUP_STACK_SIZE);
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    // pthread_create returns its error number instead of setting errno, so the returned value is
    // what gets translated to text.
    exit_fatally(std::string("failed to create the 8 MiB start-up thread: ") +
                 std::strerror(created));
  }
  // The job lives in this stack frame, so the join must come before the context is read and before
  // the function returns.
  pthread_join(thread, nullptr);
  if (!job.context) exit_fatally("building the application context failed: " + job.failure);
  return std::move(*job.context);
}

}  // namespace

bool is_check_models_request(int argc, const char* const* argv) {
  return argc >= 2 && argv[1] && std::string_view(argv[1]) == CHECK_MODELS_SWITCH;
}

void handle_window_event(std::string_view label, WindowEvent event) {
  if (label != "main" || event != WindowEvent::Destroyed) return;
  // The same flag that the "cancel_download" command raises. It is set first, so it is up even
  // when stopping the session fails.
  CANCEL_REQUESTED.store(true);
  try {
    stop_session();
  } catch (const FatalError& failure) {
    exit_fatally(std::string("stopping the session failed: ") + failure.what());
  }
  exit_application(0);
}

ShellHooks program_hooks() {
  ShellHooks hooks;
  hooks.setup = setup_hook;
  hooks.command_handler = dispatch_command;
  hooks.window_listeners.push_back(handle_window_event);
  return hooks;
}

void run_windowed(ShellHooks hooks) {
  AppContext context = build_context_on_startup_thread(compiled_pages());
  Error failure = run_application(std::move(hooks), std::move(context));
  exit_fatally("desktop runtime: " + failure.text);
}

int app_main(int argc, const char* const* argv) {
  if (is_check_models_request(argc, argv)) return check_models();
  run_windowed(program_hooks());
}
