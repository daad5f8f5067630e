# debian-root.sh: sourced by the scripts that make a Debian 12 root of their own with mmdebstrap
# (the arm64 lane's build root, the minimal station image of the install test). A root is kept
# in a cache folder under a key that names what went into it, and made again when the key
# changes or it is older than a given number of days, so that it has Debian's updates.

# This machine's Debian apt sources, for mmdebstrap: files that name debian.org, or the mirror.
debian_sources() {
  local file found=()
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] && grep -qE '^[^#]*debian\.org' "$file" && found+=("$file")
  done
  ((${#found[@]})) || found=(http://deb.debian.org/debian)
  printf '%s\n' "${found[@]}"
}

# cached_root <cache dir> <key> <days> <label> <mmdebstrap option...>: makes <cache dir>/root-<key>
# unless a ready one younger than <days> days is there, and removes the other roots of the cache.
# The options come before the suite; the root is bookworm from debian_sources. <label> starts the
# lines it prints.
cached_root() {
  local cache=$1 key=$2 days=$3 label=$4
  shift 4
  local root="$cache/root-$key"
  if [[ -f "$root/.ready" && -z "$(find "$root/.ready" -mtime "+$days")" ]]; then
    echo "$label: root $root (cached)"
    return 0
  fi
  echo "$label: making the root $root"
  mkdir -p "$cache"
  rm -rf "$root" "$root.new"
  local sources
  mapfile -t sources < <(debian_sources)
  # Mounts mmdebstrap makes for its hooks stay in this mount namespace.
  unshare --mount --propagation private -- \
    mmdebstrap --mode=root --dpkgopt=force-unsafe-io "$@" bookworm "$root.new" "${sources[@]}" || return 1
  touch "$root.new/.ready"
  mv "$root.new" "$root"
  find "$cache" -mindepth 1 -maxdepth 1 -name 'root-*' ! -name "root-$key" -exec rm -rf {} +
}
