#!/usr/bin/env bash
# Fresh machine to a full test run: install, build every flavour, run the whole suite under
# AddressSanitizer and UBSan, then a short smoke run of every fuzz target.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
stage() { printf '== %s (%ds)\n' "$1" "$SECONDS"; }

stage "install"
bash "$top/scripts/install-deps.sh"

stage "build debug + release + fuzz"
# Two cores: build the flavours one after another, each with every core.
bash "$top/scripts/build.sh" debug
bash "$top/scripts/build.sh" release
bash "$top/scripts/build.sh" fuzz

stage "test (sanitizers)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A test that fails is run once more on its own, and both runs are printed: an end-to-end test
# can lose to a fully loaded machine. A failure of the second run fails CI; each test that failed
# the first time is listed as "FAILED ONCE:" so that a pass on the second run stays visible.
if ! (cd "$top/build/debug" && ctest --output-on-failure -j "$(nproc)" --timeout 600); then
  (cd "$top/build/debug" && sed 's/^[0-9]*:/FAILED ONCE: /' Testing/Temporary/LastTestsFailed.log)
  (cd "$top/build/debug" && ctest --rerun-failed --output-on-failure --timeout 600)
fi

stage "timing tests (release)"
# Tests that judge a daemon's timing beside busy processes skip under the sanitizers (a sanitized
# daemon is short of CPU there, so its backlog is real): they run here against the release build,
# under the same rerun rule.
if ! (cd "$top/build/release" && ctest -R '^host/dgram_busy_e2e_test$' --output-on-failure --timeout 600); then
  echo "FAILED ONCE: host_dgram_busy_e2e_test (release)"
  (cd "$top/build/release" && ctest -R '^host/dgram_busy_e2e_test$' --output-on-failure --timeout 600)
fi

stage "interop (ngtcp2 example peers, tshark)"
# The same rule for a script: its captures can miss packets on a fully loaded machine (no
# ClientHello, nothing decrypted), so a failed script is run once more and listed.
interop() {
  case "$(basename "$1")" in
    h3_*) bash "$1" "$top/build/release/tests/tools" ;;
    *) bash "$1" "$top/build/release/tests/tools/quic_peer" ;;
  esac
}
for script in "$top"/tests/interop/*.sh; do
  [ "$(basename "$script")" = common.sh ] && continue
  echo "-- $(basename "$script")"
  if ! interop "$script"; then
    echo "FAILED ONCE: $(basename "$script")"
    interop "$script"
  fi
done

stage "fuzz smoke"
# Every target runs for the same time, all of them side by side (at most HALYX_FUZZ_JOBS, by
# default one per core, at once); the log of each target that failed is printed once all are done,
# and any failure fails the stage.
fuzz_secs=${HALYX_FUZZ_SECONDS:-5}
fuzz_jobs=${HALYX_FUZZ_JOBS:-$(nproc)}
shopt -s nullglob
fuzz_dir=$(mktemp -d)
trap 'rm -rf "$fuzz_dir"' EXIT
fuzz_one() {
  local target=$1 name corpus work
  name=$(basename "$target")
  corpus="$top/tests/fuzz/corpus/${name%_fuzz}"
  work="$fuzz_dir/$name.corpus"
  mkdir -p "$work"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  "$target" -max_total_time="$fuzz_secs" -print_final_stats=0 "$work" >"$fuzz_dir/$name.log" 2>&1
}
fuzz_names=()
for target in "$top"/build/fuzz/tests/fuzz/*_fuzz; do
  while [ "$(jobs -rp | wc -l)" -ge "$fuzz_jobs" ]; do wait -n || true; done
  name=$(basename "$target")
  echo "-- $name (${fuzz_secs}s)"
  (if fuzz_one "$target"; then echo 0; else echo $?; fi >"$fuzz_dir/$name.rc") &
  fuzz_names+=("$name")
done
wait
fuzz_failed=0
for name in "${fuzz_names[@]}"; do
  rc=$(cat "$fuzz_dir/$name.rc" 2>/dev/null || echo "none")
  if [ "$rc" != 0 ]; then
    echo "FAILED: $name (exit status $rc)"
    cat "$fuzz_dir/$name.log" 2>/dev/null || true
    fuzz_failed=1
  fi
done
[ "$fuzz_failed" = 0 ] || exit 1

stage "done"
