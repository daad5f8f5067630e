#include "lib/startup.h"

#include <grp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "keyboard/googlepinyin_engine.h"
#include "lib/app_definition.h"
#include "lib/command_dispatcher.h"
#include "lib/console_control.h"
#include "lib/console_restart.h"
#include "lib/engine_restart.h"
#include "lib/screen_sleep.h"
#include "network_manager/network_manager_wifi.h"
#include "page_recovery/page_recovery.h"
#include "remote_control/access.h"
#include "remote_control/inspector.h"
#include "runtime/composited_origins.h"
#include "runtime/config.h"
#include "runtime/http_client.h"
#include "runtime/navigation_policy.h"
#include "runtime/rendering_choice.h"
#include "runtime/runtime_state.h"
#include "runtime/web_app_trust.h"
#include "runtime/website_store.h"
#include "service_notify/service_notify.h"
#include "shell/control_bus.h"
#include "shell/shell_builder.h"
#include "shell/standard_error.h"
#include "window_guard/window_guard.h"

namespace nimbra::lib {
namespace {

constexpr std::size_t kConstructionStack = 8 * 1024 * 1024;
constexpr std::string_view kMissingWindow = "main kiosk config is missing";

using DefinitionResult = tl::expected<shell::AppDefinition, std::string>;
using DefinitionFactory = std::function<DefinitionResult()>;

int fail(const std::string& message) {
  shell::write_error_line(message);
  return kStartupFailureStatus;
}

struct Construction {
  const DefinitionFactory* factory;
  std::optional<DefinitionResult> result;
};

void* construct_definition(void* data) {
  auto& construction = *static_cast<Construction*>(data);
  construction.result = (*construction.factory)();
  return nullptr;
}

// The definition is built on a thread of its own with a large stack; start-up waits for it.
tl::expected<shell::AppDefinition, std::string> materialise_definition(
    const DefinitionFactory& factory) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    return tl::unexpected("failed to prepare the construction thread: " +
                          std::string(std::strerror(error)));
  }
  struct AttributesDestroy {
    void operator()(pthread_attr_t* attributes) const noexcept { pthread_attr_destroy(attributes); }
  };
  const std::unique_ptr<pthread_attr_t, AttributesDestroy> owned(&attributes);
  if (int error = pthread_attr_setstacksize(&attributes, kConstructionStack); error != 0) {
    return tl::unexpected("failed to size the construction thread's stack: " +
                          std::string(std::strerror(error)));
  }
  Construction construction{&factory, std::nullopt};
  pthread_t thread;
  if (int error = pthread_create(&thread, &attributes, construct_definition, &construction);
      error != 0) {
    return tl::unexpected("failed to start the construction thread: " +
                          std::string(std::strerror(error)));
  }
  pthread_join(thread, nullptr);
  if (!construction.result)
    return tl::unexpected(std::string("construction thread gave no result"));
  if (!*construction.result) {
    return tl::unexpected("failed to build the application definition: " +
                          construction.result->error());
  }
  return std::move(**construction.result);
}

// With extra roots for the web app, the window takes a second look at a certificate its
// engine refused, with the probe's own roots; without them it trusts what its engine trusts.
shell::CertificateHook certificate_hook(const runtime::ConfigOutcome& config,
                                        std::shared_ptr<runtime::TlsRootStore> roots) {
  const auto* valid = std::get_if<runtime::DeviceConsoleConfig>(&config);
  if (valid == nullptr || valid->webAppExtraRoots.empty()) return {};
  return
      [check = std::make_shared<const runtime::WebAppCertificateCheck>(config, std::move(roots))](
          std::string_view uri, const std::vector<std::string>& chain) {
        return check->host_to_trust(uri, chain);
      };
}

// One keep-alive now and the next one an interval later, on the UI thread's main loop: a loop
// that stops turning stops them, and the service manager ends the console.
void keep_watchdog_alive(std::shared_ptr<shell::PageControl> control,
                         service_notify::ServiceNotifier notifier,
                         std::chrono::milliseconds interval) {
  static_cast<void>(notifier.keep_watchdog_alive());
  auto& timer = *control;
  timer.after(interval, [control = std::move(control), notifier, interval]() mutable {
    keep_watchdog_alive(std::move(control), notifier, interval);
  });
}

// What the control interface needs from the start-up.
struct ControlSetup {
  ConsoleFacts facts;
  std::optional<std::uint16_t> inspector_port;
  // The web app watched for CSS 3D (none: not watched), and where its origin is remembered.
  std::shared_ptr<CompositingFor3d> compositing_for_3d;
  std::optional<std::filesystem::path> composited_origins;
};

// Why the inspector cannot come on with the web app the settings name, none when it can.
std::optional<std::string> inspector_refusal_of(const runtime::ConfigOutcome& config) {
  const auto* settings = std::get_if<runtime::DeviceConsoleConfig>(&config);
  return settings ? remote_control::inspector_refusal(settings->webAppUrl) : std::nullopt;
}
std::optional<std::string> inspector_refusal_now() {
  return inspector_refusal_of(runtime::load_device_console_config());
}

// Switched by starting again (src/lib/console_restart.h). The reply goes out before the
// windows close; the answer says what the console comes back with.
InspectorSwitch inspector_switch(shell::AppHandle& app, std::shared_ptr<shell::PageControl> timer,
                                 std::optional<std::uint16_t> current) {
  return
      [&app, timer = std::move(timer), current](bool on) -> tl::expected<std::string, std::string> {
        // The settings as the next start reads them: the env file may have changed since.
        if (on) {
          if (auto refusal = inspector_refusal_now()) return tl::unexpected(*refusal);
        }
        if (on == current.has_value()) {
          return on ? "already on at http://" + remote_control::inspector_address(*current) + "/"
                    : std::string("already off");
        }
        std::optional<std::uint16_t> port;
        if (on) {
          auto guarded = guarded_inspector_port();
          if (!guarded) return tl::unexpected(guarded.error());
          port = *guarded;
        }
        if (start_again_requested()) return tl::unexpected(std::string("already starting again"));
        start_again_after_loop(port);
        shell::write_error_line(
            on ? "inspector: the console starts again with the inspector on at http://" +
                     remote_control::inspector_address(*port) + "/"
               : std::string("inspector: the console starts again with the inspector off"));
        timer->after(std::chrono::milliseconds(300), [&app] { app.request_stop(); });
        return on ? "starting again with the inspector on at http://" +
                        remote_control::inspector_address(*port) + "/"
                  : std::string("starting again with the inspector off");
      };
}

// How the window draws, and whether the web app is watched for CSS 3D.
struct RenderingStart {
  shell::PageRendering rendering;
  CompositingFor3d::State for_3d = CompositingFor3d::State::not_watched;
  // Where the origins of web apps that drew CSS 3D are kept; none when not watched or there
  // is no folder for it.
  std::optional<std::filesystem::path> memory;
};

// With a configuration error the window never leaves the console page, and draws it the
// way the machine draws it by default. Without a GPU in the automatic mode, a web app whose
// origin drew CSS 3D before is composited from its first frame.
RenderingStart rendering_start(const runtime::ConfigOutcome& config, std::string_view identifier) {
  const auto* valid = std::get_if<runtime::DeviceConsoleConfig>(&config);
  const runtime::RenderingSetting setting =
      valid ? valid->rendering : runtime::RenderingSetting::automatic;
  const runtime::GraphicsKind graphics = runtime::detect_graphics();
  RenderingStart start{runtime::choose_page_rendering(setting, graphics),
                       CompositingFor3d::State::not_watched, std::nullopt};
  if (valid == nullptr || !start.rendering.other_pages_composited_on_3d) return start;
  start.for_3d = CompositingFor3d::State::watching;
  start.memory = runtime::composited_origins_file(
      identifier, [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      });
  if (!start.memory) return start;
  const runtime::CompositedOrigins read = runtime::read_composited_origins(*start.memory);
  if (read.problem) {
    shell::write_error_line("rendering: " + remote_control::printable(start.memory->string()) +
                            " " + *read.problem + "; ignored, the web app starts painted straight");
  }
  const auto origin = runtime::web_origin(valid->webAppUrl);
  if (origin &&
      std::find(read.origins.begin(), read.origins.end(), *origin) != read.origins.end()) {
    start.rendering = runtime::choose_page_rendering(setting, graphics, true);
    start.for_3d = CompositingFor3d::State::remembered;
    shell::write_error_line("rendering: " + *origin +
                            " drew CSS 3D before; composited from its first frame");
  }
  return start;
}

// The web app drew CSS 3D and its view was switched (UI thread): said once, shown in the
// status, prepared for at the next hand-off, and its origin remembered for the next start (on
// a thread of its own: the file is synced to disk).
shell::CompositedFor3d when_composited_for_3d(std::shared_ptr<CompositingFor3d> for_3d,
                                              std::shared_ptr<ModeAheadOfHandOff> mode_ahead,
                                              std::optional<std::filesystem::path> memory) {
  return [for_3d = std::move(for_3d), mode_ahead = std::move(mode_ahead),
          memory = std::move(memory)](const std::string& uri) {
    for_3d->switched();
    mode_ahead->web_app_composited();
    const auto origin = runtime::web_origin(uri);
    shell::write_error_line("rendering: the web app draws CSS 3D at " +
                            remote_control::page_address(uri) + "; switched to compositing" +
                            (origin && memory ? ", and composited from the start next time" : ""));
    if (!origin || !memory) return;
    std::thread([memory = *memory, origin = *origin] {
      if (auto problem = runtime::remember_composited_origin(memory, origin)) {
        shell::write_error_line("rendering: could not remember " + origin + " in " +
                                remote_control::printable(memory.string()) + ": " + *problem);
      }
    }).detach();
  };
}

shell::SetupStep setup_step(runtime::SharedRuntimeState state, shell::CertificateHook certificates,
                            std::shared_ptr<ModeAheadOfHandOff> mode_ahead,
                            service_notify::ServiceNotifier notifier,
                            std::shared_ptr<const ControlSetup> control,
                            std::function<void(shell::ShellWebView&)> after_setup) {
  return [state = std::move(state), certificates = std::move(certificates),
          mode_ahead = std::move(mode_ahead), notifier, control = std::move(control),
          after_setup =
              std::move(after_setup)](shell::AppHandle& app) mutable -> shell::ShellStatus {
    const auto& windows = app.definition().windows;
    if (windows.empty()) return tl::unexpected(shell::ShellError{std::string(kMissingWindow)});
    const shell::WindowDefinition& main = windows.front();

    auto window = app.create_window(main);
    if (!window) return tl::unexpected(window.error());

    // The panel's sleep by the settings; with a configuration error only the admin's word.
    const auto* valid = std::get_if<runtime::DeviceConsoleConfig>(&state->config);
    const screen_power::Settings sleep_settings =
        valid ? valid->screenPower : screen_power::Settings{};

    // The hook takes over the step's reference to the state.
    const runtime::NavigationPolicy policy(state->config);
    auto web_view = app.create_web_view(
        main,
        [state = std::move(state), policy](std::string_view uri) { return policy.verdict(uri); },
        std::move(certificates));
    if (!web_view) return tl::unexpected(web_view.error());
    // From now on a passing web app probe sets the web app's drawing mode before the tap.
    mode_ahead->connect(app.next_page_rendering(**web_view));
    if (control->compositing_for_3d) {
      app.when_composited_for_3d(**web_view,
                                 when_composited_for_3d(control->compositing_for_3d, mode_ahead,
                                                        control->composited_origins));
    }

    // Faults of the page (a web process that dies or hangs, a web app that is gone) bring the
    // console page back, each told in one line on standard error; web processes that keep
    // dying end the program like the guard does.
    auto recovery = std::make_shared<page_recovery::PageRecovery>(
        app.page_control(**web_view, main), window_guard::exit_process,
        shell::write_error_line);
    app.watch_page(**web_view, recovery);
    recovery->start();

    auto panel = std::make_shared<ScreenSleep>(
        sleep_settings, app.screen_power(**window), app.page_control(**web_view, main),
        app.controlled_page(**web_view), shell::write_error_line);

    // Control from afar, for root and the admin group, on the system bus.
    {
      const auto& version = app.definition().version;
      ConsoleFacts facts = control->facts;
      facts.version = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                      std::to_string(version.patch);
      auto page_control = app.page_control(**web_view, main);
      auto console_control = std::make_shared<ConsoleControl>(
          std::move(facts), page_control, app.controlled_page(**web_view), recovery,
          control->inspector_port
              ? std::optional(remote_control::inspector_address(*control->inspector_port))
              : std::nullopt,
          inspector_switch(app, page_control, control->inspector_port), shell::write_error_line,
          panel);
      // The inspector switches itself off after its time: the console starts again without it.
      if (control->inspector_port) {
        page_control->after(
            std::chrono::duration_cast<std::chrono::milliseconds>(
                remote_control::INSPECTOR_TIME_LIMIT),
            [&app] {
              if (start_again_requested()) return;
              start_again_after_loop(std::nullopt);
              shell::write_error_line(
                  "inspector: its time is up; the console starts again with the inspector off");
              app.request_stop();
            });
      }
      shell::serve_control_bus(
          [console_control](const shell::ControlCaller& caller,
                            const shell::ControlRequest& request, shell::ControlAnswer answer) {
            console_control->handle(caller, request, std::move(answer));
          },
          shell::write_error_line);
    }

    if (auto attached = app.attach(**window, **web_view); !attached) {
      return tl::unexpected(attached.error());
    }

    shell::KioskWindowHandle kiosk = app.kiosk_window(**window);
    if (auto ready = window_guard::initialize_window(*kiosk); !ready) {
      app.discard(**window);
      return tl::unexpected(shell::ShellError{ready.error().message});
    }
    window_guard::spawn_window_guard(kiosk);
    panel->start();

    // WebKitGTK replaced under the console (a security update): started again in place at a
    // quiet moment, with the inspector as it is now.
    watch_engine_updates(app.page_control(**web_view, main), app.controlled_page(**web_view),
                         shell::write_error_line, [&app, port = control->inspector_port] {
                           if (start_again_requested()) return;
                           start_again_after_loop(port);
                           app.request_stop();
                         });

    // The window is shown: the service manager may count the console as started, and from now
    // on hears from its main loop for as long as the loop turns.
    if (notifier.enabled()) {
      static_cast<void>(notifier.ready());
      if (const auto interval = notifier.keep_alive()) {
        keep_watchdog_alive(app.page_control(**web_view, main), notifier, *interval);
      }
    }

    if (after_setup) {
      static_cast<void>(kiosk->run_on_ui_thread(
          [after_setup = std::move(after_setup), view = *web_view] { after_setup(*view); }));
    }
    return {};
  };
}

// The keyboard as the setting says; with a configuration error it stays on, for the fields the
// console page itself may show. Its pinyin dictionary is read at the first Chinese letter.
shell::KeyboardOptions keyboard_options(const runtime::ConfigOutcome& config) {
  const auto* valid = std::get_if<runtime::DeviceConsoleConfig>(&config);
  return shell::KeyboardOptions{
      .enabled = valid == nullptr || valid->keyboard,
      .pinyin = []() -> std::unique_ptr<keyboard::PinyinEngine> {
        const std::string dictionary = keyboard::default_pinyin_dictionary();
        auto engine = keyboard::load_googlepinyin(dictionary);
        if (!engine) {
          shell::write_error_line("could not load the pinyin dictionary " + dictionary +
                                  "; the keyboard types Latin letters only");
        }
        return engine;
      },
  };
}

}  // namespace

int run(const RunOptions& options) {
  // 0. Whether a service manager waits to hear from the console, taken before any thread runs
  // and kept from the processes the console starts; and whether this start has the inspector
  // on (only when this process started itself again for it).
  const auto started = remote_control::WallClock::now();
  std::optional<std::uint16_t> inspector_port = take_start_settings();
  const auto inspector_until =
      std::chrono::steady_clock::now() + remote_control::INSPECTOR_TIME_LIMIT;
  service_notify::ServiceNotifier notifier = service_notify::ServiceNotifier::from_environment();

  // 1. Settings; a configuration error is kept for the page, it does not stop the start.
  runtime::ConfigOutcome config = runtime::load_device_console_config();
  // The env file may have changed to plain HTTP since the inspector was asked for.
  if (const auto inspector_refusal = inspector_refusal_of(config);
      inspector_port && inspector_refusal) {
    keep_inspector_off();
    inspector_port.reset();
    shell::write_error_line("inspector: not on: " + *inspector_refusal);
  }
  if (inspector_port) {
    shell::write_error_line(
        "inspector: on at http://" + remote_control::inspector_address(*inspector_port) +
        "/ (loopback only) for " + std::to_string(remote_control::INSPECTOR_TIME_LIMIT.count()) +
        " minutes, until it is switched off, or until the console starts again");
  }

  // 1b. The application definition, on its construction thread: its identifier names the
  // folders the console keeps its state in.
  const DefinitionFactory factory = options.application_definition
                                        ? options.application_definition
                                        : DefinitionFactory(build_application_definition);
  auto definition = materialise_definition(factory);
  if (!definition) return fail(definition.error());

  // 1c. How the window draws.
  const RenderingStart rendering_choice = rendering_start(config, definition->identifier);
  const shell::PageRendering rendering = rendering_choice.rendering;

  // 2. The HTTP client, whatever the configuration said, with the roots the window's second
  // look at a refused certificate uses too.
  const auto* valid = std::get_if<runtime::DeviceConsoleConfig>(&config);
  const auto roots = runtime::kiosk_root_store(valid ? valid->webAppExtraRoots : "");
  auto client = runtime::build_kiosk_http_client(roots);
  if (const auto* error = std::get_if<std::string>(&client)) {
    return fail("failed to build kiosk HTTP client: " + *error);
  }

  // 3. The shared state, and a second reference for the setup step.
  const runtime::SharedRuntimeState state = std::make_shared<const runtime::RuntimeState>(
      runtime::RuntimeState{std::move(config), std::get<std::shared_ptr<runtime::KioskHttpClient>>(
                                                   std::move(client))});
  runtime::SharedRuntimeState for_setup = state;
  shell::CertificateHook certificates = certificate_hook(state->config, roots);
  // The dispatcher hears the probe's answers; the setup step gives it the web view to switch.
  auto mode_ahead = std::make_shared<ModeAheadOfHandOff>(rendering);

  // 4. The shell: managed state, then the command handler, then the setup step, and how its
  // pages are drawn on this machine.
  // What the control interface reports; the store is added once it is chosen (6.).
  auto control = std::make_shared<ControlSetup>(ControlSetup{
      ConsoleFacts{
          "", started, rendering, {}, remote_control::admin_group_id, std::nullopt, nullptr, {}, nullptr},
      inspector_port, nullptr, std::nullopt});
  if (inspector_port) {
    control->facts.inspector_until = inspector_until;
    control->facts.inspector_listens = [port = *inspector_port] { return listening_here(port); };
  }
  if (rendering_choice.for_3d != CompositingFor3d::State::not_watched) {
    control->compositing_for_3d = std::make_shared<CompositingFor3d>(rendering_choice.for_3d);
    control->facts.compositing_for_3d = control->compositing_for_3d;
    control->composited_origins = rendering_choice.memory;
  }
  shell::ShellBuilder builder;
  builder.manage<runtime::RuntimeState>(state)
      .command_handler(CommandDispatcher(state, {}, mode_ahead,
                                         network_manager::make_network_manager_wifi()))
      .setup(setup_step(std::move(for_setup), std::move(certificates), mode_ahead, notifier,
                        control, options.after_setup))
      .rendering(rendering)
      .display_backends(runtime::choose_display_backends())
      .keyboard(keyboard_options(state->config));

  // 6. Where the web app's data and cache live. A folder that cannot be used is said once
  // and does not stop the start: the web app then keeps less, or nothing, across a restart.
  runtime::WebsiteStoreChoice store = runtime::choose_website_store(definition->identifier);
  if (store.problem) shell::write_error_line(*store.problem);
  // Mesa keeps its shader cache in the same cache home, in files it maps: on a full cache home
  // the web process crashed as soon as it composited, again at every way back. Without a
  // usable cache home its shaders stay in memory (a setting of the machine's own wins).
  if (!store.cache_home_usable) ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
  control->facts.store = store.store;
  if (const auto* settings = std::get_if<runtime::DeviceConsoleConfig>(&state->config)) {
    control->facts.web_app_origin = remote_control::address_origin(settings->webAppUrl);
  }
  builder.website_store(std::move(store.store));

  // 7. GTK and the event loop.
  auto app = std::move(builder).build(std::move(*definition));
  if (!app) {
    if (const auto* no_display = std::get_if<shell::NoDisplay>(&app.error())) {
      return fail(no_display->message);
    }
    return fail("error while running scanner desktop: " +
                std::get<shell::ShellError>(app.error()).message);
  }

  // 8. Until the kiosk window is closed. Nothing is torn down afterwards: the shell, the
  // state and the guard thread live until the process ends.
  const int status = (*app)->run();
  static_cast<void>(app->release());
  return status;
}

void run() {
  const int status = run(RunOptions{});
  std::fflush(nullptr);
  // The inspector switched: the window has closed and WebKit has written what it holds.
  if (status == 0 && start_again_requested()) shell::write_error_line(start_again());
  std::_Exit(status);
}

}  // namespace nimbra::lib
