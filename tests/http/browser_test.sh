#!/usr/bin/env bash
# Opens the page in headless chromium against the page server and checks the session handshake,
# the event stream and the content security policy. Exits 77 (skipped) when chromium, node or
# playwright-core cannot be had.
#   browser_test.sh PAGE_SERVER FRONTEND_PAK WORK_DIR SCRIPT_DIR
set -uo pipefail

server_bin=$1
package=$2
work=$3
script_dir=$4
mkdir -p "$work"

skip() {
  echo "SKIP: $*"
  exit 77
}

chromium_bin=$(command -v chromium || true)
if [ -z "$chromium_bin" ] && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "Installing chromium for this test"
  if ! (apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends chromium) \
      >"$work/apt.log" 2>&1; then
    tail -5 "$work/apt.log"
    skip "chromium could not be installed"
  fi
  chromium_bin=$(command -v chromium || true)
fi
[ -n "$chromium_bin" ] || skip "chromium is not installed"
command -v node >/dev/null || skip "node is not installed"

# playwright-core carries no browser; the test drives Debian's chromium. This version still runs
# on Debian 12's Node 18.
playwright_version=1.61.1
modules="$work/playwright-$playwright_version"
if [ ! -f "$modules/node_modules/playwright-core/package.json" ]; then
  command -v npm >/dev/null || skip "npm is not installed"
  mkdir -p "$modules"
  if ! npm install --prefix "$modules" --no-audit --no-fund --no-save --loglevel=error \
      "playwright-core@$playwright_version" >"$work/npm.log" 2>&1; then
    tail -5 "$work/npm.log"
    skip "playwright-core could not be installed"
  fi
fi

# The server runs until its standard input closes; a fifo keeps it open until we are done.
rm -f "$work/server.in" "$work/server.out"
mkfifo "$work/server.in"
"$server_bin" "$package" <"$work/server.in" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
exec 3>"$work/server.in"
cleanup() {
  exec 3>&-
  wait "$server_pid" 2>/dev/null
  rm -f "$work/server.in"
}
trap cleanup EXIT

url=""
for _ in $(seq 1 100); do
  url=$(head -n 1 "$work/server.out" 2>/dev/null || true)
  [ -n "$url" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$work/server.err"
    echo "FAIL: the page server ended before it listened"
    exit 1
  fi
  sleep 0.1
done
[ -n "$url" ] || { echo "FAIL: the page server printed no address"; exit 1; }

NODE_PATH="$modules/node_modules" node "$script_dir/page_check.cjs" "$url" "$chromium_bin" "$work"
