// Checks of how the NVC backend launches the simulator: attached (parent-death-signal
// hook, new session, one reap) and detached, inside a user systemd scope or, without one,
// directly with a warning. No real process is started: the backend's spawner, output query,
// reaper and systemd probe are replaced for the length of one check.
//
// The module reads as its Python twin, bench/twins/test_nvc_launch_detach.py: the methods of
// _FakeProcess and the functions _run_nvc makes in its body (a `def` and three `lambda`s) are
// the named functions below, the values they close over bound with std::bind_front.
#include "kit.hpp"

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace kit::literals;

namespace {

// class _FakeProcess -------------------------------------------------------------------------

// def __init__(self)
kit::object fake_process_init(const kit::call& c) {
    const kit::object self = c.arg("self");
    self.set_attr("pid", kit::integer(12345));
    self.set_attr("returncode", kit::integer(0));
    self.set_attr("stdout", kit::list({kit::str("cocotb: TESTS=1 PASS=1 FAIL=0 SKIP=0\n")}));
    return kit::none();
}

// def wait(self): return self.returncode
kit::object fake_process_wait(const kit::call& c) { return c.arg("self").attr("returncode"); }

// What _run_nvc puts in the backend's place --------------------------------------------------

// lambda *args, **kwargs: "/tmp/libcocotbvhpi_nvc.so"
kit::object vhpi_library(const kit::call& /*unused*/) { return kit::str("/tmp/libcocotbvhpi_nvc.so"); }

// def fake_popen(argv, **kwargs): popen_calls.append((argv, kwargs)); return _FakeProcess()
kit::object fake_popen(const kit::object& popen_calls, const kit::call& c) {
    kit::append(popen_calls, kit::tuple({c.arg("argv"), c.arg("kwargs")}));
    return c.module().attr("_FakeProcess")();
}

// lambda proc: reap_calls.append(proc.pid)
kit::object record_reap(const kit::object& reap_calls, const kit::call& c) {
    kit::append(reap_calls, c.arg("proc").attr("pid"));
    return kit::none();
}

// lambda: bool(systemd_available)
kit::object systemd_probe(bool systemd_available, const kit::call& /*unused*/) {
    return kit::boolean(systemd_available);
}

// A function made in _run_nvc's body, as its `def` or `lambda` makes one there: its qualname
// is "_run_nvc.<locals>.NAME", its __code__ the line that makes it.
kit::object local_to_run_nvc(const kit::object& module, std::string_view name, std::vector<kit::param> params,
                             kit::implementation impl, std::source_location where = std::source_location::current()) {
    const std::string qualname = "_run_nvc.<locals>." + std::string(name);
    return kit::function(module, name, std::move(params), std::move(impl), {.qualname = qualname}, where);
}

// What the checks take from _run_nvc -----------------------------------------------------------

struct launch_result {
    // The first positional argument given to Popen: the complete command, with any wrapper in
    // front of the simulator.
    kit::object argv;
    // Holds just the keywords that were really passed, so indexing one that the backend left out
    // raises KeyError instead of reading as None.
    kit::object kwargs;
    // One pid for each call of the replaced reaper, in call order; empty when nothing was reaped.
    kit::object reap_calls;
};

struct launch_request {
    bool detach;
    bool systemd_available;
};

// (argv, kwargs), reap_calls = _run_nvc(monkeypatch, tmp_path, detach=..., systemd_available=...)
launch_result run_nvc(const kit::call& c, launch_request request) {
    kit::object result =
        c.module().attr("_run_nvc")(c.arg("monkeypatch"), c.arg("tmp_path"), "detach"_a = request.detach,
                                    "systemd_available"_a = request.systemd_available);
    auto [launch_record, reap_calls] = kit::unpack<2>(result);
    auto [argv, kwargs] = kit::unpack<2>(launch_record);
    return {argv, kwargs, reap_calls};
}

// argv[:stop]
kit::object up_to(const kit::object& sequence, long long stop) {
    return sequence[kit::import("builtins").attr("slice")(stop)];
}

void body(const kit::module& m) {
    m.set("sys", kit::import("sys"));
    m.set("Path", kit::import_from("pathlib", "Path"));

    // The directory that holds vintal_core lies three levels above this file's directory;
    // putting it first makes a checkout (or any tree) test its own layer, not an installed one.
    // `str(Path(__file__).resolve().parents[3])`, resolved by realpath(3): the same text.
    m.attr("sys").attr("path").attr("insert")(0, kit::resolved_ancestor(m.attr("Path"), m.attr("__file__"), 3));

    m.set("nvc_backend", kit::import_from("vintal_core.sim.backends", "nvc_backend"));
    m.set("NVCBackend", kit::import_from("vintal_core.sim.backends.nvc_backend", "NVCBackend"));

    m.set("_FakeProcess",
          kit::make_class(m, "_FakeProcess",
                          {
                              {"__init__", kit::function(m, "__init__", {kit::param("self")}, fake_process_init,
                                                         {.qualname = "_FakeProcess.__init__"})},
                              {"wait", kit::function(m, "wait", {kit::param("self")}, fake_process_wait,
                                                     {.qualname = "_FakeProcess.wait"})},
                          }));

    const kit::object bool_type = kit::import("builtins").attr("bool");
    m.def("_run_nvc",
          {kit::posonly("monkeypatch"), kit::posonly("tmp_path").annotated(m.attr("Path")),
           kit::kwonly("detach").annotated(bool_type), kit::kwonly("systemd_available").annotated(bool_type)},
          [](const kit::call& c) {
              const kit::object module = c.module();
              const kit::object monkeypatch = c.arg("monkeypatch");
              const bool detach = c.arg("detach").truthy();
              const bool systemd_available = c.arg("systemd_available").truthy();
              kit::object build_dir = c.arg("tmp_path") / "build";
              kit::object work_dir = build_dir / "work";
              work_dir.attr("mkdir")("parents"_a = true);
              kit::object popen_calls = kit::list();
              kit::object reap_calls = kit::list();
              kit::object popen = local_to_run_nvc(module, "fake_popen", {kit::param("argv"), kit::varkw("kwargs")},
                                                   std::bind_front(fake_popen, popen_calls));

              monkeypatch.attr("setattr")(
                  module.attr("nvc_backend").attr("subprocess"), "check_output",
                  local_to_run_nvc(module, "<lambda>", {kit::varargs("args"), kit::varkw("kwargs")}, vhpi_library));
              monkeypatch.attr("setattr")(module.attr("nvc_backend").attr("subprocess"), "Popen", popen);
              monkeypatch.attr("setattr")(
                  module.attr("nvc_backend"), "_reap_process_group",
                  local_to_run_nvc(module, "<lambda>", {kit::param("proc")}, std::bind_front(record_reap, reap_calls)));
              monkeypatch.attr("setattr")(
                  module.attr("nvc_backend"), "_systemd_run_user_available",
                  local_to_run_nvc(module, "<lambda>", {}, std::bind_front(systemd_probe, systemd_available)));
              monkeypatch.attr("delenv")("QX_SIM_DETACH", "raising"_a = false);
              kit::object extra_env = kit::dict();
              if (detach) kit::set_item(extra_env, "QX_SIM_DETACH", kit::str("1"));
              module.attr("NVCBackend")().attr("_run_cocotb")("tb_top", "test_tb_top", build_dir, "work", nullptr,
                                                              "vhdl", extra_env);
              KIT_ASSERT(c, kit::length(popen_calls), ==, 1);
              return kit::tuple({popen_calls[0], reap_calls});
          });

    m.def("test_nvc_default_installs_pdeathsig_and_reaps", {kit::param("monkeypatch"), kit::param("tmp_path")},
          [](const kit::call& c) {
              auto [argv, kwargs, reap_calls] = run_nvc(c, {.detach = false, .systemd_available = true});
              KIT_ASSERT(c, argv[0], ==, "nvc");
              KIT_ASSERT(c, kwargs["start_new_session"], is, true);
              KIT_ASSERT(c, kwargs["preexec_fn"], is, c.module().attr("nvc_backend").attr("_set_pdeathsig"));
              KIT_ASSERT(c, reap_calls, ==, kit::list({kit::integer(12345)}));
              return kit::none();
          });

    m.def("test_nvc_detach_uses_systemd_scope_without_pdeathsig_or_reap",
          {kit::param("monkeypatch"), kit::param("tmp_path")}, [](const kit::call& c) {
              auto [argv, kwargs, reap_calls] = run_nvc(c, {.detach = true, .systemd_available = true});
              KIT_ASSERT(
                  c, up_to(argv, 4), ==,
                  kit::list({kit::str("systemd-run"), kit::str("--user"), kit::str("--scope"), kit::str("--quiet")}));
              KIT_ASSERT(c, argv[4], ==, "nvc");
              KIT_ASSERT(c, kwargs["preexec_fn"], is, nullptr);
              KIT_ASSERT(c, reap_calls, ==, kit::list());
              return kit::none();
          });

    m.def("test_nvc_detach_falls_back_without_pdeathsig_or_reap",
          {kit::param("monkeypatch"), kit::param("tmp_path"), kit::param("capsys")}, [](const kit::call& c) {
              auto [argv, kwargs, reap_calls] = run_nvc(c, {.detach = true, .systemd_available = false});
              KIT_ASSERT(c, argv[0], ==, "nvc");
              KIT_ASSERT(c, kwargs["preexec_fn"], is, nullptr);
              KIT_ASSERT(c, reap_calls, ==, kit::list());
              KIT_ASSERT(c, "QX_SIM_DETACH requested but `systemd-run --user` is unavailable", in,
                         c.arg("capsys").attr("readouterr")().attr("out"));
              return kit::none();
          });
}

}  // namespace

KIT_MODULE(test_nvc_launch_detach, nullptr, body)
