#!/usr/bin/env bash
# Installs everything the service and its tests need on Debian 12.
# Idempotent: a machine that already has everything is left alone in seconds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PREFIX="${ORT_PREFIX:-$ROOT/third_party/onnxruntime}"

ORT_VERSION=1.21.0
ORT_DEB_VERSION=1.21.0+dfsg-1
ORT_DEB_SHA256=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08
ORT_TGZ_SHA256=c711a4048a8b460a70de25a5008b1628e3773878ef9deec1dd4a4ccab46de01a

APT_PACKAGES=(cmake g++ make pkg-config libopencv-dev libonnx-dev libprotobuf-dev
  protobuf-compiler libboost-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev curl ca-certificates openssl
  python3 npm clang)

log() { echo "setup: $*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_apt_packages() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  # npm may come from another source than Debian's package; any working npm will do.
  if command -v npm >/dev/null 2>&1; then
    local kept=()
    for p in "${missing[@]}"; do [ "$p" = npm ] || kept+=("$p"); done
    missing=("${kept[@]+"${kept[@]}"}")
  fi
  [ "${#missing[@]}" -eq 0 ] && return
  log "installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

system_ort_present() {
  [ -f /usr/include/onnxruntime/onnxruntime_cxx_api.h ] && ldconfig -p | grep -q 'libonnxruntime\.so\.1 '
}

check_sha256() {  # file expected
  local got
  got="$(sha256sum "$1" | cut -d' ' -f1)"
  if [ "$got" != "$2" ]; then
    log "checksum mismatch for $1: expected $2, got $got"
    return 1
  fi
}

# The archive address comes from the machine's own apt sources so that no host is
# hard-wired here; only the suite differs.
debian_archive_uri() {
  local uri=""
  if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
    uri="$(awk '/^URIs:/{u=$2} /^Suites:/{ if ($0 ~ /bookworm( |$)/ && u != "") {print u; exit} }' \
      /etc/apt/sources.list.d/*.sources)"
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri="$(awk '$1=="deb" && $0 ~ / bookworm /{for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' \
      /etc/apt/sources.list)"
  fi
  [ -n "$uri" ] || { log "no Debian archive found in the apt sources"; return 1; }
  echo "$uri"
}

fetch_ort_headers() {
  local work="$PREFIX/apt" uri deb
  uri="$(debian_archive_uri)"
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/etc/sources.list.d" "$work/etc/preferences.d"
  cat >"$work/etc/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main
SRC
  local opts=(-o "Dir::Etc::SourceList=$work/etc/sources.list"
    -o "Dir::Etc::SourceParts=$work/etc/sources.list.d"
    -o "Dir::Etc::Preferences=$work/etc/preferences"
    -o "Dir::Etc::PreferencesParts=$work/etc/preferences.d"
    -o "Dir::State::Lists=$work/lists"
    -o "Dir::State::Status=/var/lib/dpkg/status"
    -o "Dir::Cache=$work/cache"
    -o "APT::Architecture=amd64" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
  apt-get -qq "${opts[@]}" update
  (cd "$work" && rm -f libonnxruntime-dev_*.deb &&
    apt-get -qq "${opts[@]}" download "libonnxruntime-dev=$ORT_DEB_VERSION")
  deb="$(ls "$work"/libonnxruntime-dev_*.deb)"
  check_sha256 "$deb" "$ORT_DEB_SHA256"
  local unpack="$work/unpacked"
  rm -rf "$unpack" && dpkg-deb -x "$deb" "$unpack"
  rm -rf "$PREFIX/include" && mkdir -p "$PREFIX/include"
  cp -r "$unpack/usr/include/onnxruntime" "$PREFIX/include/"
  rm -rf "$unpack"
}

fetch_ort_library() {
  local work="$PREFIX/npm" tgz
  mkdir -p "$work"
  (cd "$work" && rm -f onnxruntime-node-*.tgz &&
    npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
  tgz="$work/onnxruntime-node-$ORT_VERSION.tgz"
  check_sha256 "$tgz" "$ORT_TGZ_SHA256"
  local member="package/bin/napi-v3/linux/x64/libonnxruntime.so.$ORT_VERSION"
  tar -xzf "$tgz" -C "$work" "$member"
  mkdir -p "$PREFIX/lib"
  cp "$work/$member" "$PREFIX/lib/"
  ln -sf "libonnxruntime.so.$ORT_VERSION" "$PREFIX/lib/libonnxruntime.so.1"
  ln -sf "libonnxruntime.so.1" "$PREFIX/lib/libonnxruntime.so"
  rm -rf "$work/package"
}

install_onnxruntime() {
  if system_ort_present; then return; fi
  if [ ! -f "$PREFIX/include/onnxruntime/onnxruntime_cxx_api.h" ]; then
    log "fetching ONNX Runtime $ORT_VERSION headers"
    fetch_ort_headers
  fi
  if [ ! -f "$PREFIX/lib/libonnxruntime.so.$ORT_VERSION" ]; then
    log "fetching ONNX Runtime $ORT_VERSION library"
    fetch_ort_library
  fi
}

install_apt_packages
install_onnxruntime
