#!/usr/bin/env python3
"""Checks the application configuration document and the build settings, and
writes the C++ headers that embed them.

The program has no fallback for a broken document (the update and entry
manifest key is read from it at run time), so every rule here fails the
build with a message that names the file and the problem.

Usage:
  generate_context.py --config config.json --settings build_settings.json
                      [--project-version X.Y.Z] [--out-dir DIR]
Without --out-dir only the checks run.
"""

import argparse
import base64
import binascii
import json
import os
import re
import sys

# Semantic Versioning 2.0.0, the regular expression its text recommends.
SEMVER = re.compile(
    r"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
    r"(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?"
    r"(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$")
HOST = re.compile(r"^(?=.{1,253}$)[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$")


class Invalid(Exception):
    pass


def reject_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise Invalid(f'the key "{key}" appears twice in one object')
        seen[key] = value
    return seen


def load_json(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Invalid(f"cannot be read ({e.strerror})")
    if data.startswith(b"\xef\xbb\xbf"):
        raise Invalid("starts with a byte order mark")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Invalid(f"is not valid UTF-8 (byte {e.start})")
    try:
        value = json.loads(text, object_pairs_hook=reject_duplicates,
                           parse_constant=lambda c: (_ for _ in ()).throw(Invalid(f"holds {c}")))
    except json.JSONDecodeError as e:
        raise Invalid(f"does not parse as JSON: {e.msg} at line {e.lineno} column {e.colno}")
    if not isinstance(value, dict):
        raise Invalid("is not a JSON object")
    return data, value


def member(obj, path, kind, where="the document"):
    value = obj
    walked = []
    for key in path:
        walked.append(key)
        if not isinstance(value, dict) or key not in value:
            raise Invalid(f'{where} lacks {" -> ".join(walked)}')
        value = value[key]
    if kind is int:
        ok = isinstance(value, int) and not isinstance(value, bool)
    else:
        ok = isinstance(value, kind)
    if not ok:
        raise Invalid(f'{" -> ".join(path)} must be of type {kind.__name__}')
    return value


def strict_b64decode(text, what):
    try:
        raw = base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError, ValueError):
        raise Invalid(f"{what} is not valid Base64")
    if base64.b64encode(raw).decode("ascii") != text:
        raise Invalid(f"{what} is not canonical Base64")
    return raw


def check_pubkey(pubkey):
    what = "plugins -> updater -> pubkey"
    if len(pubkey) != 152:
        raise Invalid(f"{what} must be 152 Base64 characters on one line, found {len(pubkey)}")
    raw = strict_b64decode(pubkey, what)
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise Invalid(f"{what} does not decode to UTF-8 text")
    lines = text.split("\n")
    if len(lines) != 3 or lines[2] != "" or not lines[0].startswith("untrusted comment:"):
        raise Invalid(f"{what} does not decode to a minisign public key (comment line, key line)")
    key = strict_b64decode(lines[1], f"the key line of {what}")
    if len(key) != 42 or key[:2] != b"Ed":
        raise Invalid(f"{what} does not hold an Ed25519 minisign key (42 bytes, algorithm Ed)")


def check_settings(settings):
    where = "the build settings"
    hosts = {}
    for name in ("primary_download_host", "navigation_host", "panel_host", "maker_domain"):
        host = member(settings, [name], str, where)
        if not HOST.match(host):
            raise Invalid(f'{name} "{host}" is not a lower-case host name with a dot')
        hosts[name] = host
    if hosts["panel_host"] != "app." + hosts["navigation_host"]:
        raise Invalid('panel_host must be "app." followed by navigation_host')
    for name in ("service_default_origin", "release_page_url", "connectivity_check_url"):
        url = member(settings, [name], str, where)
        if not url.startswith("https://") or any(c in url for c in " \t\r\n\"\\"):
            raise Invalid(f'{name} "{url}" must be an https:// address')
    if not settings["connectivity_check_url"].endswith("/generate_204"):
        raise Invalid('connectivity_check_url must have the path "/generate_204"')
    if settings["service_default_origin"].count("/") != 2:
        raise Invalid("service_default_origin must be an origin without a path")
    member(settings, ["package", "description"], str, where)
    member(settings, ["package", "internal_name"], str, where)
    authors = member(settings, ["package", "authors"], list, where)
    if not authors or not all(isinstance(a, str) for a in authors):
        raise Invalid("package -> authors must list at least one name")


def update_endpoints(settings):
    return [
        f'https://{settings["primary_download_host"]}/downloads/vellmora-current.json',
        f'https://{settings["navigation_host"]}/downloads/vellmora-hub.json',
    ]


def check_config(data, doc, settings, project_version):
    version = member(doc, ["version"], str)
    if not SEMVER.match(version):
        raise Invalid(f'version "{version}" is not a semantic version (MAJOR.MINOR.PATCH)')
    if project_version and version != project_version:
        raise Invalid(f'version "{version}" differs from the project version "{project_version}"')
    check_pubkey(member(doc, ["plugins", "updater", "pubkey"], str))
    # Embedded byte for byte: an editor that changed the line ends would
    # silently change what the program carries.
    if b"\n" in data.replace(b"\r\n", b"") or b"\r" in data.replace(b"\r\n", b""):
        raise Invalid("line ends must all be CR LF")
    for key in ("productName", "identifier"):
        member(doc, [key], str)
    member(doc, ["build", "frontendDist"], str)
    windows = member(doc, ["app", "windows"], list)
    mains = [w for w in windows if isinstance(w, dict) and w.get("label") == "main"]
    if len(windows) != 1 or len(mains) != 1:
        raise Invalid('app -> windows must hold exactly one window, labelled "main"')
    for key in ("width", "height", "minWidth", "minHeight"):
        member(mains[0], [key], int, 'the window "main"')
    member(mains[0], ["title"], str, 'the window "main"')
    for key in ("center", "visible"):
        member(mains[0], [key], bool, 'the window "main"')
    member(doc, ["app", "security", "csp"], str)
    endpoints = member(doc, ["plugins", "updater", "endpoints"], list)
    if endpoints != update_endpoints(settings):
        raise Invalid("plugins -> updater -> endpoints must be the update manifests on the primary "
                      "download host and the navigation host of the build settings: "
                      + ", ".join(update_endpoints(settings)))
    member(doc, ["plugins", "updater", "windows", "installMode"], str)


def cpp_string(text):
    """A C++ string literal (UTF-8 kept as it is), split after each line end."""
    out = []
    piece = []
    for ch in text:
        if ch == "\\":
            piece.append("\\\\")
        elif ch == '"':
            piece.append('\\"')
        elif ch == "\r":
            piece.append("\\r")
        elif ch == "\n":
            piece.append("\\n")
            out.append('"' + "".join(piece) + '"')
            piece = []
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            piece.append("\\%03o" % ord(ch))
        else:
            piece.append(ch)
    if piece or not out:
        out.append('"' + "".join(piece) + '"')
    return "\n    ".join(out)


def sv(text):
    return f"std::string_view{{{cpp_string(text)}}}"


HEADER = """#pragma once
// Generated by context/generate_context.py from {source}. Do not edit:
// change the source and rebuild.
"""


def config_header(doc_text, doc, frontend_dist_dir):
    window = doc["app"]["windows"][0]
    updater = doc["plugins"]["updater"]
    endpoints = ",\n    ".join(sv(e) for e in updater["endpoints"])
    b = lambda v: "true" if v else "false"
    return (HEADER.format(source="context/config.json") + f"""
#include <array>
#include <string_view>

namespace vellmora::app_config {{

struct WindowSettings {{
  std::string_view label;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool center;
  bool visible;
}};

// The document exactly as shipped (CR LF line ends), {len(doc_text.encode("utf-8"))} bytes.
inline constexpr std::string_view document =
    {cpp_string(doc_text)};

inline constexpr std::string_view identifier = {sv(doc["identifier"])};
inline constexpr std::string_view product_name = {sv(doc["productName"])};
inline constexpr std::string_view version = {sv(doc["version"])};

inline constexpr WindowSettings main_window{{
    {sv(window["label"])}, {sv(window["title"])},
    {window["width"]}, {window["height"]}, {window["minWidth"]}, {window["minHeight"]},
    {b(window["center"])}, {b(window["visible"])}}};

// The content security policy served with every page.
inline constexpr std::string_view csp = {sv(doc["app"]["security"]["csp"])};

// The front end's build output, as written in the document (relative to
// context/) and resolved at configure time.
inline constexpr std::string_view frontend_dist = {sv(doc["build"]["frontendDist"])};
inline constexpr std::string_view frontend_dist_dir = {sv(frontend_dist_dir)};

inline constexpr std::array<std::string_view, {len(updater["endpoints"])}> updater_endpoints{{
    {endpoints}}};
inline constexpr std::string_view updater_pubkey = {sv(updater["pubkey"])};
inline constexpr std::string_view updater_install_mode = {sv(updater["windows"]["installMode"])};

}}  // namespace vellmora::app_config
""")


def settings_header(settings):
    package = settings["package"]
    authors = ",\n    ".join(sv(a) for a in package["authors"])
    return (HEADER.format(source="context/build_settings.json") + f"""
#include <array>
#include <string_view>

namespace vellmora::build_settings {{

// The service's hosts. The primary download host also serves the API
// origin the client starts with; the navigation host is the backup download
// host and the navigation site; the panel host is "app." + navigation host.
inline constexpr std::string_view primary_download_host = {sv(settings["primary_download_host"])};
inline constexpr std::string_view navigation_host = {sv(settings["navigation_host"])};
inline constexpr std::string_view panel_host = {sv(settings["panel_host"])};
// Kept off the proxy by a direct rule, used nowhere else.
inline constexpr std::string_view maker_domain = {sv(settings["maker_domain"])};

// The service's default origin (the preview page's links).
inline constexpr std::string_view service_default_origin = {sv(settings["service_default_origin"])};
// The public page that lists the client's releases.
inline constexpr std::string_view release_page_url = {sv(settings["release_page_url"])};
// A public HTTPS address that answers a plain GET with 204 and no body.
inline constexpr std::string_view connectivity_check_url = {sv(settings["connectivity_check_url"])};

// Package information carried beside the configuration.
inline constexpr std::string_view package_description = {sv(package["description"])};
inline constexpr std::string_view package_internal_name = {sv(package["internal_name"])};
inline constexpr std::array<std::string_view, {len(package["authors"])}> package_authors{{
    {authors}}};

}}  // namespace vellmora::build_settings
""")


def write_if_changed(path, text):
    data = text.encode("utf-8")
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temp = path + ".tmp"
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--settings", required=True)
    parser.add_argument("--project-version", default="")
    parser.add_argument("--out-dir")
    args = parser.parse_args()

    current = args.settings
    try:
        _, settings = load_json(args.settings)
        check_settings(settings)
        current = args.config
        data, doc = load_json(args.config)
        check_config(data, doc, settings, args.project_version)
    except Invalid as e:
        print(f"error: {current}: {e}", file=sys.stderr)
        return 1

    if args.out_dir:
        config_dir = os.path.dirname(os.path.abspath(args.config))
        dist = os.path.normpath(os.path.join(config_dir, doc["build"]["frontendDist"]))
        write_if_changed(os.path.join(args.out_dir, "config.hpp"),
                         config_header(data.decode("utf-8"), doc, dist))
        write_if_changed(os.path.join(args.out_dir, "build_settings.hpp"), settings_header(settings))
    return 0


if __name__ == "__main__":
    sys.exit(main())
