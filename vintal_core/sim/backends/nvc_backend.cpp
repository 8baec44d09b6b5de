// vintal_core.sim.backends.nvc_backend: runs a cocotb test bench on the nvc simulator.
//
// The backend starts nvc once per run and echoes its output as it arrives, in bounded chunks.
// An attached run (the default) ties the simulator to the caller: nvc gets a parent-death
// signal, so it dies with the caller, and leads a process group of its own, which is ended as
// soon as nvc has exited and again when the run ends on an error. The helpers nvc started in
// its group are thereby ended with the run; they do not die with the caller, since the death
// signal is nvc's alone and a caller that dies mid-run ends nothing itself. A descendant that
// left the group (a new session, another group) is never ended: the run stops reading once nvc
// has exited and the pipe is empty, so such a process cannot hold the run, but it keeps running
// and whatever it writes afterwards meets a closed pipe. Ctrl-C (KeyboardInterrupt) during an
// attached run is passed on to nvc's group, and the run echoes cocotb's report for a short grace
// period before it ends the group and raises. QX_SIM_DETACH=1 in the run's environment asks for
// the opposite: the simulator is not tied to the caller at all, inside a transient scope of the
// user's systemd when there is one.
// Every cocotb line from 1.9 on is served, each with what its own makefiles and runner hand the
// simulator; what the installed cocotb reports is asked once per installation.
//
// This file is the binding: it reads the module's seams (`subprocess`, the `_`-prefixed hooks
// and settings) at the moment of use, converts Python values to bytes and typed values once,
// and hands them to the native core (nvc_backend_core.hpp). What stays here is what must talk
// to Python while the run goes on: the echo, signal handlers, the process object.
#include "kit.hpp"
#include "nvc_backend_core.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>

using namespace kit::literals;
using namespace std::chrono_literals;

namespace {

namespace core = nvc_backend;

// subprocess's PIPE, STDOUT and DEVNULL, the values that module gives them.
constexpr int subprocess_pipe = -1;
constexpr int subprocess_stdout = -2;
constexpr int subprocess_devnull = -3;

// ---------------------------------------------------------------------------------------------
// Conversions at the edge

// str(VALUE) as bytes, as the system calls take it.
std::string text_of(const kit::object& value) { return kit::fsencode(kit::format("{}", value)); }

kit::object list_of(const std::vector<std::string>& words) {
    kit::object items = kit::list();
    for (const std::string& word : words) kit::append(items, kit::fsdecode(word));
    return items;
}

// A mapping of str (or bytes) to str (or bytes), as bytes.
core::environment environment_of(const kit::object& mapping) {
    core::environment env;
    if (mapping.is_none()) return env;
    for (const kit::object& name : kit::iterate(mapping)) env[kit::fsencode(name)] = kit::fsencode(mapping[name]);
    return env;
}

kit::object dict_of(const core::environment& env) {
    kit::object items = kit::dict();
    for (const auto& [name, value] : env) kit::set_item(items, kit::fsdecode(name), kit::fsdecode(value));
    return items;
}

std::optional<std::string> text_or_none(const kit::object& value) {
    if (value.is_none()) return std::nullopt;
    return text_of(value);
}

// The process object's pid, as a pid_t; none for one that is no valid process id.
std::optional<pid_t> pid_of(const kit::object& proc) {
    const long long pid = kit::to_integer(proc.attr("pid"));
    if (pid <= 1 || pid != static_cast<pid_t>(pid)) return std::nullopt;
    return static_cast<pid_t>(pid);
}

kit::object output_of(const kit::object& proc) { return proc.attr("stdout"); }

kit::object wait_for(const kit::object& proc) { return proc.attr("wait")(); }

kit::object runtime_error(const kit::object& message) { return kit::object::borrow(PyExc_RuntimeError)(message); }

// ---------------------------------------------------------------------------------------------
// Work apart from the signal handlers

// Python runs signal handlers in the main thread only, between any two bytecodes and when a
// system call is interrupted. Work that runs Python code there (a stream's write) could meet an
// exception a handler raised inside it (the caller's Ctrl-C, its SIGALRM timeout) and take it
// for its own failure. So such work runs in a thread of its own, where no handler can run,
// while the calling thread waits and runs the handlers: what a handler raises is thrown at once,
// by construction a handler's; what the work raises is handed back as its own failure. The work
// owns what it uses: a handler may end the call while the work goes on.
struct apart_outcome {
    kit::object result;                 // when the work returned
    std::optional<kit::error> failure;  // what the work raised
};

// One thread, kept for a series of calls (the echoes of a run), so that a call costs two hand-
// overs of the GIL rather than a thread. Its Python objects change hands under the GIL only.
class apart {
public:
    apart() = default;
    // The thread ends once its work is done (see close).
    ~apart() { close(); }
    apart(const apart&) = delete;
    apart& operator=(const apart&) = delete;

    apart_outcome call(std::function<kit::object()> work) {
        // A sub-interpreter runs no signal handler at all (and a new thread could only join the
        // main interpreter): whatever the work raises here is its own.
        if (!kit::in_main_interpreter()) return run_here(work);
        kit::check_signals();
        if (channel_ && still_busy()) close();  // on work that a handler's exception left: left to it
        if (!channel_) {
            auto channel = std::make_shared<shared>();
            try {
                std::thread([channel]() mutable { serve(std::move(channel)); }).detach();
            } catch (const std::system_error&) {
                // No thread to be had: the work runs here, and what it raises is handed back as
                // its own, so that the caller's fallbacks still hold. KeyboardInterrupt and
                // SystemExit pass on all the same: every caller raises them again.
                return run_here(work);
            }
            channel_ = std::move(channel);
        }
        {
            std::scoped_lock hold(channel_->lock);
            channel_->work = std::move(work);
            channel_->busy = true;
        }
        channel_->wake.notify_one();
        for (;;) {
            {
                kit::gil_released unlocked;
                std::unique_lock hold(channel_->lock);
                if (channel_->done.wait_for(hold, handler_latency, [&] { return !channel_->busy; })) break;
            }
            kit::check_signals();
        }
        kit::check_signals();
        std::scoped_lock hold(channel_->lock);
        return {std::exchange(channel_->result, kit::object()), std::exchange(channel_->failure, std::nullopt)};
    }

private:
    // How long the waiting thread sleeps before it runs pending signal handlers again.
    static constexpr auto handler_latency = 10ms;

    struct shared {
        std::mutex lock;
        std::condition_variable wake;
        std::condition_variable done;
        std::function<kit::object()> work;
        bool busy = false;
        bool closing = false;
        bool ended = false;
        kit::object result;
        std::optional<kit::error> failure;
    };

    static apart_outcome run_here(const std::function<kit::object()>& work) {
        std::optional<kit::error> failure;
        try {
            return {work(), std::nullopt};
        } catch (kit::error& e) {
            failure.emplace(std::move(e));
        }
        return {kit::object(), std::move(failure)};
    }

    // The thread: waits without the GIL, runs each work with it. A thread that takes the GIL
    // while the interpreter finalizes is ended there, before the guard exists.
    static void serve(std::shared_ptr<shared> channel) {
        for (;;) {
            std::function<kit::object()> work;
            {
                std::unique_lock hold(channel->lock);
                channel->wake.wait(hold, [&] { return channel->busy || channel->closing; });
                if (!channel->busy) break;
                work = std::move(channel->work);
            }
            {
                const kit::gil_held held;
                apart_outcome outcome = run_here(work);
                work = nullptr;  // what the work holds goes while this thread holds the GIL
                std::scoped_lock hold(channel->lock);
                channel->result = std::move(outcome.result);
                if (outcome.failure) channel->failure.emplace(std::move(*outcome.failure));
                channel->busy = false;
            }
            channel->done.notify_one();
        }
        {
            // What a call that a handler's exception ended left behind goes now, with the GIL:
            // this thread may hold the last reference to the channel and drops it without.
            const kit::gil_held held;
            std::scoped_lock hold(channel->lock);
            channel->result = kit::object();
            channel->failure.reset();
        }
        std::scoped_lock hold(channel->lock);
        channel->ended = true;
        channel->done.notify_one();
    }

    bool still_busy() const {
        std::scoped_lock hold(channel_->lock);
        return channel_->busy;
    }

    // An idle thread is waited for until it has let go of the interpreter, so that none is left
    // to meet its finalization; one still on work that a handler's exception left is not.
    void close() {
        if (!channel_) return;
        bool idle = false;
        {
            std::scoped_lock hold(channel_->lock);
            channel_->closing = true;
            idle = !channel_->busy;
        }
        channel_->wake.notify_one();
        if (idle) {
            kit::gil_released unlocked;
            std::unique_lock hold(channel_->lock);
            channel_->done.wait(hold, [&] { return channel_->ended; });
        }
        channel_.reset();
    }

    std::shared_ptr<shared> channel_;
};

// Echoes TEXT on sys.stdout as it is at this moment. An echo never ends a run (the kit's quiet
// write): only interpreter-level exceptions (KeyboardInterrupt, SystemExit) that the stream
// raises pass, and what a signal handler raises meanwhile (the stream is written apart from the
// handlers, so the two are never confused).
void echo(apart& writer, const kit::object& text) {
    apart_outcome written = writer.call([text] {
        kit::write_stdout(text, kit::quiet);
        return kit::none();
    });
    if (written.failure && !written.failure->matches(PyExc_Exception)) throw kit::error(std::move(*written.failure));
}

// ---------------------------------------------------------------------------------------------
// _set_pdeathsig, _reap_process_group, _systemd_run_user_available

// The pid of the process that is about to fork the simulator, recorded by the launch just
// before it calls Popen and cleared right after; 0 outside a launch. Shared by the closures
// of `_set_pdeathsig` and `NVCBackend._run_cocotb`, so it lives with the module, not in
// static storage.
using launcher_pid = std::atomic<pid_t>;

class launcher_record {
public:
    explicit launcher_record(launcher_pid& slot) : slot_(slot) { slot_.store(getpid()); }
    ~launcher_record() { slot_.store(0); }
    launcher_record(const launcher_record&) = delete;
    launcher_record& operator=(const launcher_record&) = delete;

private:
    launcher_pid& slot_;
};

kit::object set_pdeathsig(const launcher_pid& launcher) {
    if (const int failure = core::set_parent_death_signal(launcher.load())) kit::raise_os_error(failure);
    return kit::none();
}

kit::object reap_process_group(const kit::object& proc) {
    if (const std::optional<pid_t> pid = pid_of(proc)) {
        kit::gil_released unlocked;
        core::end_process_group(*pid);
    }
    return kit::none();
}

// How long a wait may take, from a number of seconds (none, negative or NaN: no time).
std::chrono::milliseconds duration_of(const kit::object& seconds) {
    const double value = kit::to_double(seconds);
    if (!(value >= 0.0)) return 0ms;
    return std::chrono::milliseconds(static_cast<long long>(std::min(value, 86400.0) * 1000.0));
}

// The probe is waited for in slices, the GIL let go, while the calling thread runs the signal
// handlers between them: what a handler raises ends the probe and passes.
kit::object systemd_run_user_available(const kit::object& module) {
    const char* search = std::getenv("PATH");
    const std::optional<std::string> systemctl = core::which("systemctl", search);
    if (!core::which("systemd-run", search) || !systemctl) return kit::boolean(false);
    std::chrono::milliseconds limit{};
    try {
        limit = duration_of(module.attr("_SYSTEMD_PROBE_LIMIT"));
    } catch (const kit::error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return kit::boolean(false);  // never raises for its own reasons
    }
    core::manager_probe probe(*systemctl);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool done = false;
        {
            kit::gil_released unlocked;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            done = left > 0ms && probe.wait(std::min(left, 10ms));
        }
        if (done) return kit::boolean(probe.usable());
        if (std::chrono::steady_clock::now() >= deadline) return kit::boolean(false);  // a hanging manager
        kit::check_signals();
    }
}

// ---------------------------------------------------------------------------------------------
// What a run needs from cocotb

// Runs in the interpreter cocotb is installed for: the caller's own when it has cocotb,
// else as `python -c`. It asks the installed package what its makefiles and runner ask
// (cocotb_tools.config from 2.0 on, cocotb.config on 1.9): the library nvc loads, libpython,
// the interpreter, and from 2.1 on the Python entry point that GPI_USERS names. A cocotb
// before 1.9 has no nvc support and answers its version alone.
constexpr const char* cocotb_query = R"py(
def _cocotb_report(find_libpython=True):
    import re
    import sys
    from importlib import metadata

    try:
        version = metadata.version("cocotb")
    except metadata.PackageNotFoundError:  # a source tree on sys.path
        import cocotb

        version = cocotb.__version__
    report = {"version": version, "python_bin": sys.executable}
    line = re.match(r"(\d+)\.(\d+)", report["version"])
    if line is None or (int(line[1]), int(line[2])) < (1, 9):
        return report
    try:
        import cocotb_tools.config as config
    except ImportError:
        import cocotb.config as config
    entry = getattr(config, "lib_entry", None)
    report["vhpi"] = str(entry("vhpi", "nvc") if entry else config.lib_name_path("vhpi", "nvc"))
    if hasattr(config, "pygpi_entry_point"):
        report["entry_point"] = config.pygpi_entry_point()
    if find_libpython:
        import find_libpython

        report["libpython"] = find_libpython.find_libpython()
    return report
)py";
constexpr const char* cocotb_query_answer = "import json\nprint(json.dumps(_cocotb_report()))\n";

// One answer of a process started for cocotb (WORDS), without its line feed. A program that is
// not there or fails is reported with what it printed on stderr, not as subprocess's own error.
std::string ask(const kit::object& subprocess, const std::vector<std::string>& words, const char* what) {
    try {
        const kit::object answer = subprocess.attr("check_output")(
            list_of(words), "text"_a = true, "stdin"_a = subprocess_devnull, "stderr"_a = subprocess_pipe);
        return std::string(core::stripped(kit::fsencode(answer)));
    } catch (const kit::error& e) {
        const kit::object program = kit::fsdecode(words.front());
        if (e.matches(PyExc_FileNotFoundError)) {
            if (words.front() == "cocotb-config")
                kit::raise_from(runtime_error(kit::str("cocotb was not found: this interpreter has no cocotb, and no "
                                                       "cocotb-config is on PATH; the nvc backend needs cocotb 1.9 or "
                                                       "later")),
                                e);
            kit::raise_from(runtime_error(kit::format("could not start {} to ask cocotb {}", program, what)), e);
        }
        if (e.matches(kit::import_from("subprocess", "CalledProcessError").ptr())) {
            const kit::object failure = kit::object::borrow(e.value());
            const kit::object stderr_text = failure.attr("stderr");
            const std::string said = stderr_text.is_none() ? std::string() : kit::fsencode(stderr_text);
            const kit::object tail =
                said.empty() ? kit::str("") : kit::format(":\n{}", kit::fsdecode(core::rstripped(said)));
            kit::raise_from(runtime_error(kit::format("{} failed (exit status {}) when asked cocotb {}{}", program,
                                                      failure.attr("returncode"), what, tail)),
                            e);
        }
        throw;
    }
}

// The report in ANSWER: the last line that holds a JSON object. A config tool that answers the
// library's path alone (as `cocotb-config --lib-name-path vhpi nvc` does) gives that and
// nothing more.
kit::object parse_report(const std::string& answer) {
    for (std::size_t end = answer.size(); end != std::string::npos && end > 0;) {
        const std::size_t start = answer.find_last_of("\r\n", end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        const std::string_view line = core::stripped(std::string_view(answer).substr(from, end - from));
        end = start;
        if (!line.starts_with('{')) continue;
        const kit::object text = kit::fsdecode(line);
        try {
            return kit::import_from("json", "loads")(text);
        } catch (const kit::error& e) {
            // A report cut short (a query killed mid-answer, a full disk): said as cocotb's, not
            // as a bare JSON error.
            if (!e.matches(PyExc_ValueError)) throw;
            kit::raise_from(runtime_error(kit::format(
                                "cocotb's answer to the configuration query is no JSON report: {}", kit::repr(text))),
                            e);
        }
    }
    kit::object report = kit::dict();
    kit::set_item(report, "vhpi", kit::fsdecode(answer));
    return report;
}

// The shared libpython this interpreter runs on, as find_libpython (what cocotb's makefiles and
// runner ask) finds it first: the library that holds the interpreter's own symbols, else, for an
// interpreter linked statically, the shared library its build names. Asked here rather than
// through find_libpython, which starts ldconfig through this process's subprocess module. None
// where there is none.
kit::object own_libpython() {
    const std::string loaded = core::loaded_libpython();
    if (!loaded.empty()) return kit::fsdecode(loaded);
    const kit::object config = kit::import_from("sysconfig", "get_config_var");
    for (const char* directory : {"LIBDIR", "LIBPL"}) {
        const kit::object place = config(directory);
        if (!kit::is_str(place)) continue;
        for (const char* name : {"INSTSONAME", "LDLIBRARY"}) {
            const kit::object library = config(name);
            if (!kit::is_str(library)) continue;
            const std::string file = kit::fsencode(library);
            if (!file.starts_with("libpython") || (!file.ends_with(".so") && file.find(".so.") == std::string::npos))
                continue;
            const std::string path = core::join(kit::fsencode(place), file);
            if (core::is_file(path)) return kit::fsdecode(path);
        }
    }
    return kit::none();
}

// The cache key of the installation file at PATH: (path, inode, size, mtime_ns).
kit::object installed_file_key(const kit::object& path) {
    const std::string file = kit::fsencode(path);
    core::file_identity identity{};
    try {
        identity = core::identity_of(file);
    } catch (const std::system_error& failure) {
        kit::raise_os_error(failure.code().value(), file);
    }
    return kit::tuple(
        {path, kit::integer(identity.inode), kit::integer(identity.size), kit::integer(identity.mtime_ns)});
}

// What cocotb reports, once per interpreter and cocotb installation: the answers are kept in
// the module's `_cocotb_setups`, keyed by the installation's files, so that a reinstalled cocotb
// is asked again. The calling interpreter's own cocotb (whether or not its environment is
// activated) is asked in this process; else the cocotb-config beside sys.executable, else the
// one on PATH, by one run of the interpreter its script names (two where the script names none:
// the tool's --python-bin first).
kit::object cocotb_report(const kit::object& module) {
    const kit::object cache = module.attr("_cocotb_setups");
    const kit::object executable = kit::import("sys").attr("executable");
    const bool has_executable = !executable.is_none() && executable.truthy();

    const kit::object spec = has_executable ? kit::import_from("importlib.util", "find_spec")("cocotb") : kit::none();
    if (!spec.is_none()) {
        const kit::object origin = spec.attr("origin");
        const kit::object key =
            kit::tuple({kit::str("in-process"), origin.is_none() ? kit::none() : installed_file_key(origin)});
        if (kit::contains(cache, key)) return cache[key];
        kit::object names = kit::dict();
        kit::set_item(names, "__name__", kit::str("vintal_core.sim.backends.nvc_backend.cocotb_query"));
        kit::import_from("builtins", "exec")(kit::str(cocotb_query), names);
        // Nothing in this process may start a process but the run: a caller (a test) may be
        // watching what Popen starts.
        kit::object report = names["_cocotb_report"]("find_libpython"_a = false);
        kit::set_item(report, "libpython", own_libpython());
        kit::set_item(cache, key, report);
        return report;
    }

    std::optional<std::string> tool;
    if (has_executable) {
        const std::string beside = core::join(core::dirname(kit::fsencode(executable)), "cocotb-config");
        if (core::is_program(beside)) tool = beside;
    }
    if (!tool) tool = core::which("cocotb-config", std::getenv("PATH"));
    kit::object key = kit::none();
    std::string interpreter;
    if (tool) {
        key = kit::tuple({kit::str("tool"), installed_file_key(kit::fsdecode(*tool))});
        if (kit::contains(cache, key)) return cache[key];
        interpreter = core::script_interpreter(*tool);
    }
    const kit::object subprocess = module.attr("subprocess");
    const std::string program = tool.value_or("cocotb-config");  // not on PATH: subprocess says so
    const std::string python =
        interpreter.empty() ? ask(subprocess, {program, "--python-bin"}, "for its interpreter") : interpreter;
    kit::object report = parse_report(
        ask(subprocess, {python, "-c", std::string(cocotb_query) + cocotb_query_answer}, "for its configuration"));
    // Only a full report is kept; a tool that answered the library alone is asked again.
    if (!key.is_none() && kit::contains(report, kit::str("version"))) kit::set_item(cache, key, report);
    return report;
}

core::cocotb_setup setup_of(const kit::object& report) {
    auto part = [&](std::string_view name) { return text_or_none(kit::get_or(report, name, kit::none())); };
    return {part("version"), part("python_bin"), part("vhpi"), part("entry_point"), part("libpython")};
}

// ---------------------------------------------------------------------------------------------
// The arguments of a run

// ARGS as words: None is none at all; a str alone, or anything but an iterable of str, is
// refused, naming NAME.
std::vector<std::string> checked_words(const kit::object& args, std::string_view name) {
    if (args.is_none()) return {};
    if (kit::is_str(args) || kit::is_bytes_like(args))
        kit::raise(PyExc_TypeError,
                   kit::format("{} must be a sequence of str, not a single {}", name, kit::type_name(args)));
    std::optional<kit::iterate> items;
    try {
        items.emplace(args);
    } catch (const kit::error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        kit::raise(PyExc_TypeError, kit::format("{} must be a sequence of str, not {}", name, kit::type_name(args)));
    }
    std::vector<std::string> words;
    for (const kit::object& word : *items) {
        if (!kit::is_str(word))
            kit::raise(PyExc_TypeError,
                       kit::format("{}[{}] must be str, not {}", name, words.size(), kit::type_name(word)));
        words.push_back(kit::fsencode(word));
    }
    return words;
}

// nvc's `-gNAME=VALUE` for each generic, VALUE as str() gives it, as cocotb's runner does.
std::vector<std::string> generic_options(const kit::object& parameters) {
    if (parameters.is_none()) return {};
    if (!kit::isinstance(parameters, kit::import_from("collections.abc", "Mapping")))
        kit::raise(PyExc_TypeError, kit::format("parameters must be a mapping of generic names to values, not {}",
                                                kit::type_name(parameters)));
    std::vector<std::string> options;
    for (const kit::object& name : kit::iterate(parameters)) {
        if (!kit::is_str(name))
            kit::raise(PyExc_TypeError,
                       kit::format("parameters keys must be str (generic names), not {}", kit::type_name(name)));
        if (!name.truthy() || kit::contains(name, kit::str("=")))
            kit::raise(PyExc_ValueError, kit::format("parameters: {} is not a generic name", kit::repr(name)));
        options.push_back(text_of(kit::format("-g{}={}", name, parameters[name])));
    }
    return options;
}

// ---------------------------------------------------------------------------------------------
// The run

// Removes the results an earlier run left at PATH, as cocotb's makefiles do before they start
// the simulator. False when a file stays there, which then cannot tell this run's results.
// Through os.remove, so that a caller can stand in for a build directory it may not write.
bool clear_results(const std::string& path) {
    try {
        kit::import_from("os", "remove")(kit::fsdecode(path));
    } catch (const kit::error& e) {
        if (e.matches(PyExc_FileNotFoundError)) return true;
        if (e.matches(PyExc_OSError)) return false;
        throw;
    }
    return true;
}

// How much of the output is read, decoded and echoed at once: memory stays flat whether the
// simulator prints lines or one endless line without a newline.
constexpr std::size_t echo_chunk = std::size_t{64} * 1024;
// How long the reader waits for output before it looks at the child and at signals again.
constexpr int read_poll_ms = 100;
// Once the child has exited (and an attached run's group is ended), whatever is left in the pipe
// is read at once; only a descendant that left the group can go on writing, for at most this.
constexpr auto drain_limit = 500ms;

// Ctrl-C during an attached run, as a terminal user expects: the first KeyboardInterrupt is held,
// SIGINT goes to nvc's group (as the terminal sends it to its foreground group; nvc, in a session
// of its own, got none), and the run goes on echoing while nvc stops and cocotb writes its report,
// for at most the grace period; then the group is ended as after any exit, and the interrupt is
// raised. A second interrupt, or one once nvc has exited, is raised at once.
class interrupt_hold {
public:
    interrupt_hold(pid_t child, bool attached, std::chrono::milliseconds grace)
        : child_(child), attached_(attached), grace_(grace) {}

    // True when E is held; false when the caller is to raise it.
    bool take(kit::error& e, bool exited) {
        if (!attached_ || exited || held_ || !e.matches(PyExc_KeyboardInterrupt)) return false;
        held_.emplace(std::move(e));
        killpg(child_, SIGINT);
        deadline_ = std::chrono::steady_clock::now() + grace_;
        return true;
    }

    // Without the GIL: a child still running once the grace period is over has its group ended.
    void expire() {
        if (held_ && !ended_ && std::chrono::steady_clock::now() >= deadline_) {
            ended_ = true;
            core::end_process_group(child_);
        }
    }

    void raise_held() {
        if (held_) throw kit::error(std::move(*held_));
    }

private:
    pid_t child_;
    bool attached_;
    std::chrono::milliseconds grace_;
    std::optional<kit::error> held_;
    bool ended_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

// Echoes what arrives on the pipe FD until the child has exited and the pipe is empty: nvc and
// its group write nothing more then, and only an escaped descendant could still hold the pipe
// open. An attached run's group is ended as soon as the child has exited while the pipe is held.
// Python signal handlers (Ctrl-C) run meanwhile; what they raise ends the read.
std::optional<core::cocotb_summary> read_pipe(int fd, pid_t child, core::child_watch& watch, bool end_group,
                                              apart& writer, std::chrono::milliseconds grace) {
    core::summary_scanner scanner;
    core::output_decoder decoder;
    std::vector<char> buffer(echo_chunk);
    interrupt_hold interrupt(child, end_group, grace);
    bool exited = false;
    bool at_end = false;
    // Once the child has exited, its group is ended here only while some process still holds the
    // pipe's write end (POLLHUP says none does): such a helper could otherwise hold the read. In
    // every case the caller's reap ends the group right after the read; ending it twice would
    // cost a second look at every process of the system.
    auto pipe_held = [&] {
        pollfd probe{.fd = fd, .events = POLLIN, .revents = 0};
        return poll(&probe, 1, 0) < 0 || (probe.revents & POLLHUP) == 0;
    };
    auto child_done = [&] {
        interrupt.expire();
        if (!watch.exited()) return false;
        if (end_group && !at_end && pipe_held()) core::end_process_group(child);
        return true;
    };
    std::chrono::steady_clock::time_point drain_end;
    while (!at_end) {
        try {
            ssize_t count = 0;
            int error = 0;
            bool ready = false;
            {
                kit::gil_released unlocked;
                if (!exited && child_done()) {
                    exited = true;
                    drain_end = std::chrono::steady_clock::now() + drain_limit;
                }
                pollfd pipe{.fd = fd, .events = POLLIN, .revents = 0};
                const int polled = poll(&pipe, 1, exited ? 0 : read_poll_ms);
                if (polled > 0) {
                    ready = true;
                    count = read(fd, buffer.data(), buffer.size());
                }
                error = polled < 0 || count < 0 ? errno : 0;
            }
            if (ready && count > 0) {
                const std::string_view bytes(buffer.data(), static_cast<std::size_t>(count));
                scanner.feed(bytes);
                watch.exited();  // a Python SIGCHLD handler may run in the echo and collect the exit
                const std::string text = decoder.decode(bytes);
                if (!text.empty()) echo(writer, kit::str(text));
            } else if (ready && count == 0) {
                at_end = true;
            } else if (error != 0 && error != EINTR && error != EAGAIN) {
                kit::raise_os_error(error);
            } else if (exited && !ready && error == 0) {
                break;  // the pipe is empty and nobody of the run is left to fill it
            }
            if (exited && std::chrono::steady_clock::now() >= drain_end) break;
            watch.exited();
            kit::check_signals();
        } catch (kit::error& e) {
            if (!interrupt.take(e, exited)) throw;
        }
    }
    // The child may close its output and still run for a while.
    for (auto pause = 1ms; !exited; pause = std::min(pause * 2, core::poll_interval)) {
        {
            kit::gil_released unlocked;
            exited = child_done();
            if (!exited) std::this_thread::sleep_for(pause);
            watch.exited();
        }
        try {
            kit::check_signals();
        } catch (kit::error& e) {
            if (!interrupt.take(e, exited)) throw;
        }
    }
    const std::string rest = decoder.decode({}, true);
    if (!rest.empty()) echo(writer, kit::str(rest));
    interrupt.raise_held();
    return scanner.finish();
}

// The bytes of LINE for the summary scanner: UTF-8, a byte that a decoder kept as a lone
// surrogate (surrogateescape) as that byte. A line that holds any other lone surrogate holds no
// summary: the scanner gets a byte that no summary has.
std::string line_bytes(const kit::object& line) {
    const kit::object text = kit::format("{}", line);
    for (auto encode : {kit::to_string, kit::fsencode}) {
        try {
            return encode(text);
        } catch (const kit::error& e) {
            if (!e.matches(PyExc_UnicodeError) && !e.matches(PyExc_ValueError)) throw;
        }
    }
    return "\x01";
}

// Echoes the child's output as it arrives and returns the last cocotb summary in it. A real pipe
// is read in bounded chunks and decoded as its text stream would decode it; a stand-in process
// whose `stdout` is only iterable (a list of lines) is iterated.
// WATCH is made for the real child, before any Python code runs after its start; WRITER echoes.
std::optional<core::cocotb_summary> stream_output(const kit::object& proc, bool end_group,
                                                  std::optional<core::child_watch>& watch, apart& writer,
                                                  std::chrono::milliseconds grace) {
    const kit::object output = output_of(proc);
    const kit::object fileno = kit::getattr_or(output, "fileno", kit::none());
    if (!fileno.is_none()) {
        const std::optional<pid_t> pid = pid_of(proc);
        if (!pid) kit::raise(PyExc_ValueError, "the process has no valid pid");
        watch.emplace(*pid);
        const int fd = static_cast<int>(kit::to_integer(fileno()));
        return read_pipe(fd, *pid, *watch, end_group, writer, grace);
    }
    core::summary_scanner scanner;
    for (const kit::object& line : kit::iterate(output)) {
        echo(writer, line);
        scanner.feed(line_bytes(line));
    }
    return scanner.finish();
}

void close_output(const kit::object& proc) {
    const kit::object close = kit::getattr_or(output_of(proc), "close", kit::none());
    if (!close.is_none()) close();
}

kit::object run_result(const kit::object& returncode, const std::optional<core::cocotb_summary>& summary) {
    kit::object result = kit::dict();
    kit::set_item(result, "returncode", returncode);
    auto count = [&](long long core::cocotb_summary::*field) {
        return summary ? kit::integer((*summary).*field) : kit::none();
    };
    kit::set_item(result, "tests", count(&core::cocotb_summary::tests));
    kit::set_item(result, "passed", count(&core::cocotb_summary::passed));
    kit::set_item(result, "failed", count(&core::cocotb_summary::failed));
    kit::set_item(result, "skipped", count(&core::cocotb_summary::skipped));
    return result;
}

constexpr std::string_view no_test_message =
    "cocotb ran no test: nvc exited 0 without a cocotb summary (TESTS=... PASS=...); returncode 1\n";

constexpr std::string_view status_lost_message =
    "nvc's exit status is lost: another waiter of this process collected it (a SIGCHLD handler, or SIGCHLD "
    "ignored); returncode 1\n";

constexpr std::string_view detach_unavailable_warning =
    "QX_SIM_DETACH requested but `systemd-run --user` is unavailable\n";

kit::object run_cocotb(const kit::call& c, launcher_pid& launcher) {
    const kit::object module = c.module();
    apart writer;  // the echoes of this run
    core::nvc_run run;
    // Checked before anything starts: a str would otherwise reach nvc one character at a time.
    run.sim_args = checked_words(c.arg("sim_args"), "sim_args");
    run.elab_args = checked_words(c.arg("elab_args"), "elab_args");
    run.generics = generic_options(c.arg("parameters"));
    const core::test_bench bench{kit::fsencode(c.arg("toplevel")), kit::fsencode(c.arg("test_module")),
                                 kit::fsencode(c.arg("language"))};
    run.toplevel = bench.toplevel;
    run.work_library = kit::fsencode(c.arg("work_library"));
    const core::environment extra = environment_of(c.arg("extra_env"));
    std::string cwd;
    try {
        cwd = core::current_directory();
    } catch (const std::system_error& failure) {
        kit::raise_os_error(failure.code().value());
    }
    // Absolute, because nvc runs inside it and the work library path must still point there.
    run.build = core::absolute(kit::fsencode(c.arg("build_dir")), cwd);

    const kit::object report = cocotb_report(module);
    if (!kit::contains(report, kit::str("vhpi")))
        kit::raise(PyExc_RuntimeError,
                   kit::format("cocotb {} (installed for {}) has no nvc support: the nvc backend needs cocotb 1.9 "
                               "or later",
                               kit::get_or(report, "version", kit::none()),
                               kit::get_or(report, "python_bin", kit::none())));
    const core::cocotb_setup setup = setup_of(report);
    core::environment env;
    try {
        env = core::run_environment(core::process_environment(), extra, setup, bench, cwd);
    } catch (const core::no_libpython&) {
        kit::raise(PyExc_RuntimeError,
                   kit::format("cocotb {} found no libpython for {}; set LIBPYTHON_LOC to the interpreter's shared "
                               "library",
                               kit::get_or(report, "version", kit::none()),
                               kit::repr(kit::get_or(report, "python_bin", kit::none()))));
    }
    // The wave file of cocotb's runner: TOPLEVEL.fst in the build directory.
    if (const std::optional<std::string> waves = core::lookup(env, "WAVES"); waves && !waves->empty()) {
        const std::optional<bool> recorded = core::waves_value(*waves);
        if (!recorded)
            kit::raise(PyExc_ValueError,
                       kit::format("WAVES={} is neither true (1, yes, on, true) nor false (0, no, off, false)",
                                   kit::repr(kit::fsdecode(*waves))));
        if (*recorded) run.wave_file = core::join(run.build, bench.toplevel + ".fst");
    }
    run.vhpi_library = setup.vhpi.value_or("");
    std::vector<std::string> words = core::nvc_command(run);
    // cocotb writes its results file at the end of a regression, after the summary line: the
    // file, where this run wrote one, is the better witness (a design may print anything).
    const std::string results = core::results_file(env, run.build);
    const bool results_cleared = clear_results(results);

    // The run's own environment decides, so a caller can detach one run without touching
    // the process environment.
    const bool detached = core::lookup(env, "QX_SIM_DETACH") == "1";
    kit::object preexec_fn = kit::none();
    if (detached) {
        if (module.attr("_systemd_run_user_available")().truthy()) {
            words.insert(words.begin(), core::systemd_scope.begin(), core::systemd_scope.end());
        } else {
            echo(writer, kit::str(detach_unavailable_warning));
        }
    } else {
        preexec_fn = module.attr("_set_pdeathsig");
    }

    const kit::object subprocess = module.attr("subprocess");
    const kit::object argv = list_of(words);
    kit::object proc;
    {
        launcher_record record(launcher);
        // A new session in every mode: the terminal's Ctrl-C and hangup reach the caller,
        // which ends an attached run itself, and never reach a detached one.
        try {
            proc = subprocess.attr("Popen")(argv, "stdout"_a = subprocess_pipe, "stderr"_a = subprocess_stdout,
                                            "text"_a = true, "errors"_a = "replace", "env"_a = dict_of(env),
                                            "cwd"_a = kit::fsdecode(run.build), "start_new_session"_a = true,
                                            "preexec_fn"_a = preexec_fn);
        } catch (const kit::error& e) {
            // The program, not the build directory (whose absence subprocess reports alike).
            const kit::object program = argv[0];
            if (!e.matches(PyExc_FileNotFoundError) || kit::object::borrow(e.value()).attr("filename") != program)
                throw;
            kit::raise_from(kit::object::borrow(PyExc_FileNotFoundError)(
                                ENOENT, kit::format("{} was not found on PATH", program), program),
                            e);
        }
    }

    std::optional<core::cocotb_summary> summary;
    std::optional<core::child_watch> watch;
    auto reap = [&] { module.attr("_reap_process_group")(proc); };
    try {
        summary = stream_output(proc, !detached, watch, writer, duration_of(module.attr("_INTERRUPT_GRACE")));
    } catch (...) {
        // The first error is the run's; a failing step of the clean-up does not replace it. A
        // detached simulator goes on running and is not waited for.
        auto quietly = [](auto&& step) {
            try {
                step();
            } catch (const kit::error&) {
            }
        };
        if (!detached) quietly(reap);
        quietly([&] { close_output(proc); });
        if (!detached) quietly([&] { wait_for(proc); });
        throw;
    }
    if (!detached) reap();
    close_output(proc);
    kit::object returncode = wait_for(proc);
    if (const std::optional<int> status = watch ? watch->status() : std::nullopt) {
        returncode = kit::integer(*status);
    } else if (watch && watch->status_lost()) {
        echo(writer, kit::str(status_lost_message));
        returncode = kit::integer(1);
    }
    if (results_cleared) {
        if (const std::optional<core::cocotb_summary> recorded = core::read_results(results)) summary = recorded;
    }
    // nvc exits 0 also when cocotb never started (no libpython, no GPI users, a test module
    // that does not import) or ran no test; that must not read as success.
    if (!summary && returncode == kit::integer(0)) {
        echo(writer, kit::str(no_test_message));
        returncode = kit::integer(1);
    }
    return run_result(returncode, summary);
}

void body(const kit::module& m) {
    auto launcher = std::make_shared<launcher_pid>(0);

    m.set("subprocess", kit::import("subprocess"));
    // What each cocotb installation reported, for the life of the module (see cocotb_report).
    m.set("_cocotb_setups", kit::dict());
    // Seconds an interrupted attached run gives nvc and cocotb to finish their report.
    m.set("_INTERRUPT_GRACE", kit::integer(3));
    // Seconds the systemd probe may take; tests of a hanging manager set less.
    m.set("_SYSTEMD_PROBE_LIMIT", kit::integer(5));

    m.def("_set_pdeathsig", {}, [launcher](const kit::call&) { return set_pdeathsig(*launcher); },
          {.doc = "Pre-exec hook of an attached run: the child dies with the process that started it."});

    m.def("_reap_process_group", {kit::param("proc")},
          [](const kit::call& c) { return reap_process_group(c.arg("proc")); },
          {.doc = "End every process left in the group that PROC leads: SIGTERM, a short grace\n"
                  "period, then SIGKILL. A group that is already gone is fine; the caller's own\n"
                  "group is never signalled."});

    m.def("_systemd_run_user_available", {}, [](const kit::call& c) { return systemd_run_user_available(c.module()); },
          {.doc = "True when systemd-run is on PATH and the user's systemd manager can host a\n"
                  "transient scope. Bounded in time; never raises."});

    kit::object backend = kit::make_class(
        m, "NVCBackend",
        {{"_run_cocotb",
          kit::function(
              m, "_run_cocotb",
              {kit::param("self"), kit::param("toplevel"), kit::param("test_module"), kit::param("build_dir"),
               kit::param("work_library"), kit::param("sim_args").defaults_to(kit::none()),
               kit::param("language").defaults_to(kit::str("vhdl")), kit::param("extra_env").defaults_to(kit::none()),
               kit::kwonly("parameters").defaults_to(kit::none()), kit::kwonly("elab_args").defaults_to(kit::none())},
              [launcher](const kit::call& c) { return run_cocotb(c, *launcher); },
              {.qualname = "NVCBackend._run_cocotb",
               .doc = "Elaborate TOPLEVEL from WORK_LIBRARY (at BUILD_DIR/WORK_LIBRARY) and run it\n"
                      "under cocotb with TEST_MODULE. BUILD_DIR is a str or path object, relative\n"
                      "to the current directory or absolute; nvc runs in it, and TEST_MODULE is\n"
                      "found from the current directory or PYTHONPATH. TOPLEVEL may name an\n"
                      "architecture (entity-arch): nvc elaborates it, cocotb is given the entity.\n"
                      "SIM_ARGS and the keyword ELAB_ARGS (None or a sequence of str) are extra\n"
                      "run and elaboration options; the keyword PARAMETERS (None or a mapping)\n"
                      "sets top-level generics (-gNAME=VALUE). EXTRA_ENV (None or a dict) is laid\n"
                      "over the run's environment; WAVES=1 there (or in the process environment)\n"
                      "writes the wave file BUILD_DIR/TOPLEVEL.fst.\n\n"
                      "cocotb 1.9 or later, the calling interpreter's own, else the one of\n"
                      "cocotb-config beside sys.executable or on PATH; what it reports is asked\n"
                      "once per installation. The variables that its line needs (LIBPYTHON_LOC,\n"
                      "PYGPI_PYTHON_BIN, VIRTUAL_ENV for 1.9, GPI_USERS for 2.1 and\n"
                      "COCOTB_TRUST_INERTIAL_WRITES for 2.x) are set where the caller has not.\n\n"
                      "The simulator's output is echoed to sys.stdout as it arrives, in bounded\n"
                      "chunks; an echo that sys.stdout refuses is left out. Returns a\n"
                      "dict: \"returncode\" (nvc's exit status) and \"tests\", \"passed\",\n"
                      "\"failed\", \"skipped\" from the results file cocotb wrote in this run\n"
                      "(COCOTB_RESULTS_FILE, else results.xml in BUILD_DIR), else from the\n"
                      "total line of cocotb's summary table, each None when there is neither.\n"
                      "A run without a summary although nvc exits 0 (cocotb did not start, or\n"
                      "ran no test), and one whose exit status another waiter of this process\n"
                      "collected unseen, say so on sys.stdout and report returncode 1, so they\n"
                      "never read as success. A KeyboardInterrupt during an attached run is\n"
                      "passed on to nvc as SIGINT, and cocotb's report is echoed for at most\n"
                      "_INTERRUPT_GRACE seconds before it is raised."})}});
    backend.set_attr("__doc__", kit::str("Runs cocotb test benches on nvc."));
    m.set("NVCBackend", backend);
}

}  // namespace

KIT_MODULE(nvc_backend, "The nvc simulator backend of the simulation layer.", body)
