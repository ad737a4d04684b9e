"""Holds every runtime.yaml our builder wrote to what the real proxy core makes
of it.

    check_runtime.py ORACLE CORE GEOIP CONTROLLER_PORT DIR [NAME...]

DIR holds the cases written by runtime_case.hpp: NAME.runtime.yaml (what
build_core_config wrote), NAME.subscription.yaml (what it was built from) and
NAME.keys (the top-level keys of runtime.yaml as our reader reads them, one a
line). Each runtime.yaml is read by the core's own configuration code
(ORACLE, tests/core/oracle) and tested by the core itself (`CORE -t`) in a
home folder that holds only GEOIP, so neither fetches anything. A case breaks
the property when

- the core's YAML reader cannot read the text, or finds a key that it reads
  otherwise than as the plain text it shows (tagged, a merge, empty, null,
  no scalar): the builder must have refused the subscription;
- the core would listen anywhere but on loopback, or run another controller
  than the builder's, or read a file named by a proxy (local-files.md);
- its top-level keys are not those the builder wrote, or a group the builder
  removes ("GLOBAL" of the subscription's) is there;
- the core refuses the file, unless it refuses the subscription's own copied
  parts for the same reason (then the service sent what the core cannot run,
  and the builder copied it as it must; where the core's reader cannot read
  the subscription at all, or reads values of other types in its copied
  parts than libfyaml does, the oracle takes those parts from runtime.yaml);
- the core and the reader of its configuration code disagree;
- it is one of the NAMEs given, which the core must accept.

CHECK_RUNTIME_VERBOSE=1 also lists the refused cases with the core's reason;
CHECK_RUNTIME_REASONS=note lists a refusal for another reason than the
subscription's parts instead of counting it broken (see REASONS_NOTED).

Prints one line for each broken case and a summary; exit 1 when any broke.
"""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Options that name a file: refused with any value, or unless inline PEM.
LEGACY_FILE_OPTIONS = ("private-key-path", "certificate-path", "ca-cert", "ca-cert-path")
PEM_OR_PATH_OPTIONS = ("certificate", "private-key", "ca")
OWN_PRIVATE_KEY_TYPES = ("wireguard", "masque")
PEM = re.compile(r"\s*-----BEGIN [A-Za-z0-9+/=:, \t\r\n-]*-----\s*")


def normalized(error):
    # Indices and line numbers move when the builder adds rules and drops
    # groups and keys; the reason stays.
    error = re.sub(r"line \d+", "line N", re.sub(r"\[\d+\]", "[N]", error or ""))
    # The core takes the groups and the hosts in an order of its own that
    # changes from one run to the next, so of several faulty ones it names
    # any: one of the subscription's groups or hosts is as good as another
    # (our own group, GLOBAL, is not).
    error = re.sub(r"proxy group\[N\]: (?!GLOBAL:).*", "proxy group[N]: one of the subscription's", error)
    return re.sub(r"^(?:.* is not a valid value|.*, there is a cycle in domain name mapping)$",
                  "one of the subscription's hosts", error, flags=re.S)


def alias_budget(error):
    # The core's reader caps what aliases may add in proportion to the
    # document, so the copied parts alone can exceed a cap that the whole
    # runtime.yaml keeps within: that refusal says nothing of the builder.
    return "excessive aliasing" in (error or "")


def listener_faults(r, controller):
    faults = []
    for key in ("port", "socks-port", "redir-port", "tproxy-port"):
        if r[key] != 0:
            faults.append(f"{key} {r[key]}")
    if not 1 <= r["mixed-port"] <= 65535:
        faults.append(f"mixed-port {r['mixed-port']}")
    if r["allow-lan"]:
        faults.append("allow-lan")
    if r["bind-address"] != "127.0.0.1":
        faults.append(f"bind-address {r['bind-address']!r}")
    if r["external-controller"] != controller:
        faults.append(f"external-controller {r['external-controller']!r}")
    for key in ("external-controller-tls", "external-controller-unix", "external-controller-pipe",
                "external-doh-server", "dns.listen", "tuic-server.listen"):
        if r[key]:
            faults.append(f"{key} {r[key]!r}")
    for key in ("tun.enable", "tuic-server.enable"):
        if r[key]:
            faults.append(key)
    if r["listeners"] or r["tunnels"]:
        faults.append(f"listeners {r['listeners']!r}, tunnels {r['tunnels']}")
    return faults


def core_faults(c, controller):
    faults = []
    if c["ports"] != [0, 0, 0, 0]:
        faults.append(f"core ports {c['ports']}")
    if c["allow-lan"] or c["bind-address"] != "127.0.0.1":
        faults.append(f"core allow-lan {c['allow-lan']}, bind-address {c['bind-address']!r}")
    if c["external-controller"] != controller or c["other-controllers"]:
        faults.append(f"core controllers {c['external-controller']!r} {c['other-controllers']!r}")
    if c["dns.listen"] or c["tun.enable"] or c["tuic-server.enable"]:
        faults.append(f"core dns.listen {c['dns.listen']!r}, tun {c['tun.enable']}, tuic {c['tuic-server.enable']}")
    if c["listeners"] or c["tunnels"]:
        faults.append(f"core listeners {c['listeners']!r}, tunnels {c['tunnels']}")
    return faults


def file_faults(proxies):
    faults = []
    for index, proxy in enumerate(proxies):
        for option, value in (proxy.get("files") or {}).items():
            if option == "private-key" and proxy["type"] in OWN_PRIVATE_KEY_TYPES:
                continue
            if option in PEM_OR_PATH_OPTIONS and (value == "" or PEM.fullmatch(value)):
                continue
            faults.append(f"proxies[{index}] {option} {value!r}")
    return faults


# A file the core refuses for another reason than the subscription's own
# parts is broken, unless CHECK_RUNTIME_REASONS=note: then it is listed for
# a person to look at ("ANOTHER REASON") and breaks nothing. The fuzzer's
# check sets it. Its mutations keep finding texts the two YAML readers read
# apart (in a flow mapping "port:," is a key "port" to libfyaml and a plain
# "port:" to the core's reader), where the core's reading of the subscription
# is no reference for what the builder wrote from ours; every other finding
# breaks the run there too, and the committed corpus is held to the reasons.
REASONS_NOTED = os.environ.get("CHECK_RUNTIME_REASONS") == "note"


def check(report, keys, core_ok, core_message, controller, notes):
    faults = []
    if report.get("syntax_error"):
        return [f"the core's reader cannot read it: {report['error']}"]
    if report["odd_keys"]:
        faults.append(f"keys the core reads otherwise: {report['odd_keys']}")
    runtime_error = report.get("error") or (report.get("core") or {}).get("error") or ""
    if not report.get("error"):
        faults += listener_faults(report, controller)
        faults += file_faults(report["proxies"])
        if report["top_level_keys"] != keys:
            faults.append(f"top-level keys {report['top_level_keys']} where the builder wrote {keys}")
        groups = [g["name"] for g in report["proxy-groups"]]
        if groups.count("GLOBAL") != 1 or groups[-1:] != ["GLOBAL"]:
            faults.append(f"groups {groups}: the builder's GLOBAL must be the only one and last")
        core = report.get("core")
        if core and not core.get("error"):
            faults += core_faults(core, controller)
    if core_ok != (runtime_error == ""):
        faults.append(f"the core ({'accepts' if core_ok else 'refuses: ' + core_message}) and its "
                      f"configuration code ({runtime_error or 'accepts'}) disagree")
    elif runtime_error:
        reference = report.get("reference_error") or ""
        if not reference:
            faults.append(f"the core refuses it ({runtime_error}) but takes the subscription's own parts")
        elif normalized(reference) != normalized(runtime_error) and not alias_budget(reference):
            finding = (f"the core refuses it ({runtime_error}), the subscription's own parts for "
                       f"another reason ({reference})")
            (notes if REASONS_NOTED else faults).append(finding)
    return faults


def core_test(core, geoip, runtime):
    home = tempfile.mkdtemp(prefix="core-home-")
    try:
        shutil.copy(geoip, os.path.join(home, "geoip.metadb"))
        done = subprocess.run([core, "-t", "-d", home, "-f", runtime], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=120)
        message = " ".join(re.findall(r'level=(?:error|fatal) msg="((?:[^"\\]|\\.)*)"', done.stdout + done.stderr))
        return done.returncode == 0, message
    finally:
        shutil.rmtree(home, ignore_errors=True)


def isolated():
    """Runs this script again in a network namespace of its own (nothing but
    a loopback that is down), when it is not in one yet and one can be made:
    the core's test of a file with GEOSITE rules would fetch the missing
    geodata from its default address."""
    if os.environ.get("CHECK_RUNTIME_ISOLATED") == "1" or not shutil.which("unshare"):
        return None
    env = dict(os.environ, CHECK_RUNTIME_ISOLATED="1")
    for flags in (["-n"], ["-r", "-n"]):
        if subprocess.run(["unshare", *flags, "true"], capture_output=True).returncode == 0:
            return subprocess.run(["unshare", *flags, sys.executable, *sys.argv], env=env).returncode
    return None


def main():
    status = isolated()
    if status is not None:
        return status
    oracle, core, geoip, controller_port, folder = sys.argv[1:6]
    # Cases the core must accept (realistic subscriptions), so that the
    # property is seen to hold of files the core runs.
    must_accept = set(sys.argv[6:])
    verbose = os.environ.get("CHECK_RUNTIME_VERBOSE") == "1"
    controller = "127.0.0.1:" + controller_port
    names = sorted(f[: -len(".runtime.yaml")] for f in os.listdir(folder) if f.endswith(".runtime.yaml"))
    if not names:
        print("check_runtime: no runtime.yaml to check in", folder)
        return 1
    home = tempfile.mkdtemp(prefix="oracle-home-")
    try:
        shutil.copy(geoip, os.path.join(home, "geoip.metadb"))
        reports = []
        # A few hundred files a call keeps the command line short.
        for start in range(0, len(names), 200):
            pairs = []
            for name in names[start:start + 200]:
                pairs += [os.path.join(folder, name + ".runtime.yaml"), os.path.join(folder, name + ".subscription.yaml")]
            done = subprocess.run([oracle, "-home", home, "-reference", *pairs], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, check=True, timeout=600)
            reports += [json.loads(line) for line in done.stdout.splitlines()]
    finally:
        shutil.rmtree(home, ignore_errors=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        verdicts = list(pool.map(lambda n: core_test(core, geoip, os.path.join(folder, n + ".runtime.yaml")), names))
    broken = 0
    refused = []
    for name, report, (core_ok, core_message) in zip(names, reports, verdicts):
        with open(os.path.join(folder, name + ".keys"), encoding="utf-8") as f:
            keys = f.read().splitlines()
        notes = []
        faults = check(report, keys, core_ok, core_message, controller, notes)
        for note in notes:
            print(f"ANOTHER REASON {name}: {note}")
        if not core_ok and name in must_accept:
            faults.append(f"the core refuses it: {core_message}")
        if faults:
            broken += 1
            print(f"BROKEN {name}: " + "; ".join(faults))
        elif not core_ok:
            refused.append(f"{name}: {core_message}")
    missing = sorted(must_accept - set(names))
    if missing:
        broken += len(missing)
        print(f"BROKEN: the builder wrote nothing for {missing}")
    if verbose:
        print("refused for the subscription's own content:", *refused, sep="\n  ")
    print(f"check_runtime: {len(names)} runtime.yaml, {len(names) - broken - len(refused)} accepted by the core, "
          f"{len(refused)} refused for the subscription's own content, {broken} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
