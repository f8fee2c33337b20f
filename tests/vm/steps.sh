# shellcheck shell=bash
# Sourced by the whole-machine scripts: the packages they need, their timed stages and their
# PASS/FAIL checks.

# Installs the Debian packages named that are not installed yet (the project's own first).
install_packages() { # package...
  bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/install-deps.sh" >&2
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
  fi
}

# Stage timings, printed by print_stage_timings at the end.
stage_names=()
stage_secs=()
stage_started=0
stage() { # name: ends the stage before, if any, and starts this one
  local now
  now=$(date +%s)
  if ((${#stage_names[@]})); then stage_secs+=($((now - stage_started))); fi
  stage_started=$now
  stage_names+=("$1")
  echo "== $1" >&2
}
stage_end() {
  stage_secs+=($(($(date +%s) - stage_started)))
}
print_stage_timings() { # name column width
  local i
  echo
  echo "Stage timings:"
  for i in "${!stage_names[@]}"; do
    printf "  %-${1}s %5ss\n" "${stage_names[$i]}" "${stage_secs[$i]}"
  done
}

failures=0
check() { # description, then a command that must succeed
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "PASS  $what"
  else
    echo "FAIL  $what"
    failures=$((failures + 1))
  fi
}
equals() { [[ $1 == "$2" ]]; }
