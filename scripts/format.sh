#!/usr/bin/env bash
# One style for the C++ sources of ysp/ and app/: the layout .clang-format
# describes, and nullptr, never NULL.
#   format.sh           rewrites the files that differ from it
#   format.sh --check   lists them and exits 1 when there are any
set -euo pipefail
cd "$(dirname "$0")/.."
mode=apply
case "${1:-}" in
"") ;;
--check) mode=check ;;
*)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac
command -v clang-format > /dev/null || {
    echo "clang-format not found (scripts/deps.sh installs it)" >&2
    exit 2
}

# Both rules at once, to standard output.
styled() { sed 's/\bNULL\b/nullptr/g' "$1" | clang-format --style=file --assume-filename="$1"; }

differ=0
while IFS= read -r -d '' f; do
    if [ "$mode" = check ]; then
        if ! styled "$f" | cmp -s "$f" -; then
            echo "$f"
            differ=1
        fi
    else
        styled "$f" > "$f.format-tmp"
        if cmp -s "$f" "$f.format-tmp"; then
            rm "$f.format-tmp"
        else
            mv "$f.format-tmp" "$f"
        fi
    fi
done < <(git ls-files -z -- 'ysp/*.cpp' 'ysp/*.h' 'app/*.cpp' 'app/*.h')
exit "$differ"
