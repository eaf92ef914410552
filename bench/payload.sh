# Shared by the benchmark scripts (sourced).

# Writes DIR/NAME of MB megabytes that compress like real engine builds: half random, half
# repetitive.
make_file() { # dir, name, MB
  {
    head -c $(( $3 * 512 * 1024 )) /dev/urandom
    # yes ends on SIGPIPE once head has enough.
    yes 'GGML kernel metal shader source line' | head -c $(( $3 * 512 * 1024 )) || true
  } >"$1/$2"
}

# Writes DIR/llama-server of MB megabytes, made like make_file's, that starts with the 64-bit
# Mach-O magic so the install's image check accepts it.
make_engine_executable() { # dir, MB
  make_file "$1" llama-server.tail "$2"
  { printf '\xcf\xfa\xed\xfe'; cat "$1/llama-server.tail"; } >"$1/llama-server"
  rm "$1/llama-server.tail"
}

# Runs a command with its output discarded and prints the seconds it took.
timed() { # command... -> seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

# The port of the service's JSON discovery line in FILE (or standard input); nothing until it
# has printed that line.
listening_port() { # [file]
  sed -n 's/^{"listening":true,"port":\([0-9]*\)}$/\1/p' "$@"
}

# A loopback TCP port that was free a moment ago.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Exits with a message naming what is missing: executables of the bench build, then tools.
require() { # script-name build-dir "exe ..." "tool ..."
  local exe tool
  for exe in $3; do
    [ -x "$2/$exe" ] || { echo "$1: $2/$exe not found; run 'make bench' first" >&2; exit 1; }
  done
  for tool in $4; do
    command -v "$tool" >/dev/null || { echo "$1: $tool is missing" >&2; exit 1; }
  done
}
