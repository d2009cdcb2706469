#!/usr/bin/env bash
# Runs the real partsel with the real board-support library in a private
# mount namespace: a tmpfs root with a read-only /usr whose /usr/sbin, first
# on the library's fixed PATH, holds fake UBI tools (a volume is a folder per
# MTD number, a mount is a bind mount of it) and wrappers of mount, umount and
# cp; rm, mkdir and sync are the real ones. The program is started with a
# PATH of decoys, which the library must not use.
#   run.sh SCENARIO PARTSEL LIBBSP BOOTINFO_TOOL
# YSP_EMULATOR, when set, runs the two programs (a cross build under qemu).
# Exit 77 (skip) when the namespace is refused, except under CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
    if ! unshare -m --propagation private true 2>/dev/null; then
        if [ "${CI:-}" = true ]; then
            echo "unshare -m refused: the sandbox run needs root" >&2
            exit 1
        fi
        echo "skipped: unshare -m refused (the sandbox run needs root)"
        exit 77
    fi
    root=$(mktemp -d)
    trap 'rmdir "$root"' EXIT
    unshare -m --propagation private bash "$0" --inside "$root" "$@"
    exit
fi

root=$2 scenario=$3 partsel=$4 libbsp=$5 tool=$6
read -ra emu <<< "${YSP_EMULATOR:-}"
# Found here: inside, PATH holds only decoys.
[ ${#emu[@]} -eq 0 ] || emu[0]=$(command -v "${emu[0]}")
failures=0
fail() {
    echo "FAIL [$scenario]: $*" >&2
    failures=$((failures + 1))
}

mount -t tmpfs partsel-sandbox "$root"
mkdir -p "$root"/{usr,proc,dev,tmp,var,decoy,opt/partsel,backup,parameter0,parameter1}
mkdir -p "$root"/fake/{mtd/7,mtd/8,ubi,broken,image}
mount --bind /usr "$root/usr"
mount -o remount,bind,ro "$root/usr"
mount -t tmpfs partsel-sbin "$root/usr/sbin"
cp "$here"/fakebin/* "$root/usr/sbin/"
for d in bin lib lib64 sbin; do ln -s "usr/$d" "$root/$d"; done
touch "$root/dev/null"
mount --bind /dev/null "$root/dev/null"
mount -t proc proc "$root/proc"
for decoy in sh rm cp mkdir sync mount umount ubiattach ubidetach ubiformat; do
    printf '#!/usr/bin/sh\ntouch /fake/decoy_used\nexit 99\n' > "$root/decoy/$decoy"
    chmod +x "$root/decoy/$decoy"
done
cp "$partsel" "$root/opt/partsel/partsel"
cp "$libbsp" "$root/opt/partsel/"

# Volume A, volume B and the factory image, each with files of its own,
# hidden ones among them.
echo alpha > "$root/fake/mtd/7/a.conf"
echo alpha-dot > "$root/fake/mtd/7/.a-hidden"
mkdir "$root/fake/mtd/7/sub"
echo alpha-sub > "$root/fake/mtd/7/sub/deep.conf"
echo beta > "$root/fake/mtd/8/b.conf"
echo beta-dot > "$root/fake/mtd/8/.b-hidden"
echo factory > "$root/fake/image/factory.conf"
echo factory-dot > "$root/fake/image/.factory-hidden"
tar -cf "$root/backup/parameter.ubifs" -C "$root/fake/image" .

record="$root/var/boot_info"
show_record() { BSP_BOOT_INFO_FILE=$record "${emu[@]}" "$tool" "$@"; }

case $scenario in
healthy) ;;
b_broken) touch "$root/fake/broken/8" ;;
both_broken) touch "$root/fake/broken/7" "$root/fake/broken/8" ;;
b_finished) show_record upgrade8=13 > /dev/null ;;
copy_fails) show_record upgrade8=13 > /dev/null; touch "$root/fake/cp_no_space" ;;
format_fails) touch "$root/fake/broken/8" "$root/fake/format_fail" ;;
umount_refused) touch "$root/fake/broken/8" "$root/fake/refuse_umount_reserve" ;;
*) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac

env_in=(PATH=/decoy BSP_BOOT_INFO_FILE=/var/boot_info LD_LIBRARY_PATH=/opt/partsel)
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [ -z "${!v:-}" ] || env_in+=("$v=${!v}")
done
boot() { # one run of partsel: its exit status in rc, its output in /tmp/out
    rc=0
    chroot "$root" /usr/bin/env -i "${env_in[@]}" "${emu[@]}" /opt/partsel/partsel > "$root/tmp/out" 2>&1 || rc=$?
    sed 's/^/  | /' "$root/tmp/out"
}
boot

# What is mounted where, as "volume folder -> mount point".
mounts() {
    local r=$root
    cut -d' ' -f4,5 /proc/self/mountinfo | while read -r src dst; do
        case $dst in "$r"/parameter* | "$r"/reserve*) echo "$src -> ${dst#"$r"}" ;; esac
    done | sort
}
# Every file under a folder with its content, one line each.
tree() {
    (cd "$root$1" && find . -type f | sort | while read -r f; do echo "$f=$(cat "$f")"; done)
}
expect() { # what, got, want
    [ "$2" = "$3" ] || fail "$1: got [$2], want [$3]"
}
alpha_tree=$'./.a-hidden=alpha-dot\n./a.conf=alpha\n./sub/deep.conf=alpha-sub'
beta_tree=$'./.b-hidden=beta-dot\n./b.conf=beta'
factory_tree=$'./.factory-hidden=factory-dot\n./factory.conf=factory'
both_mounted=$'/fake/mtd/7 -> /parameter0\n/fake/mtd/8 -> /parameter1'

case $scenario in
healthy)
    expect "exit status" "$rc" 0
    expect "mounts" "$(mounts)" "$both_mounted"
    expect "A" "$(tree /parameter0)" "$alpha_tree"
    expect "B" "$(tree /parameter1)" "$beta_tree"
    [ ! -e "$record" ] || fail "record stored without a change"
    # A set-user-ID program does not take the record's path from its
    # invoker's environment (under an emulator the bit may not take effect;
    # its exit status and messages are not checked, as the leak checker
    # cannot inspect such a process). It runs as nobody, in the sandbox,
    # loading the library's copy there (its run path names /opt/partsel):
    # the build tree may lie under a folder nobody cannot enter.
    if [ ${#emu[@]} -eq 0 ]; then
        BSP_BOOT_INFO_FILE=$root/var/chosen_record "$tool" upgrade8=13 > /dev/null
        chmod 644 "$root/var/chosen_record"
        cp "$tool" "$root/opt/partsel/suid_tool"
        chown nobody "$root/opt/partsel/suid_tool"
        chmod 4755 "$root/opt/partsel/suid_tool"
        expect "set-user-ID program, the default record" \
            "$(chroot "$root" /usr/bin/env -i BSP_BOOT_INFO_FILE=/var/chosen_record /opt/partsel/suid_tool \
                2> /dev/null || true)" \
            "upgrade7=10 upgrade8=10 part7=11 part8=11"
        [ ! -e /var/lib/bsp_upgrade/boot_info.bin ] || fail "the default record exists on this machine"
    fi
    ;;
b_broken)
    expect "exit status" "$rc" 0
    expect "mounts" "$(mounts)" "$both_mounted"
    expect "A" "$(tree /parameter0)" "$alpha_tree"
    expect "B rebuilt with A's files" "$(tree /parameter1)" "$alpha_tree"
    expect "record" "$(show_record)" "upgrade7=10 upgrade8=10 part7=11 part8=11"
    ;;
both_broken)
    expect "exit status" "$rc" 0
    expect "mounts" "$(mounts)" "$both_mounted"
    expect "A from the image" "$(tree /parameter0)" "$factory_tree"
    expect "B from the image" "$(tree /parameter1)" "$factory_tree"
    expect "record" "$(show_record)" "upgrade7=10 upgrade8=10 part7=11 part8=11"
    ;;
b_finished)
    expect "exit status" "$rc" 0
    expect "mounts" "$(mounts)" "$both_mounted"
    expect "A takes the upgraded B's files" "$(tree /parameter0)" "$beta_tree"
    expect "B" "$(tree /parameter1)" "$beta_tree"
    expect "record" "$(show_record)" "upgrade7=10 upgrade8=10 part7=11 part8=11"
    ;;
copy_fails)
    # The refill of A failed: A is not marked good and B's finished flag
    # stays, so the next boot copies again, and succeeds.
    expect "exit status" "$rc" 255
    expect "mounts" "$(mounts)" "$both_mounted"
    expect "messages" "$(grep -E '^(\[|bsp|BSP)' "$root/tmp/out" | sed 's/[0-9]*\]/#]/')" \
        "[bspResOneCfgPart: #] cp -a /parameter1/. /reserve/ error
[bspCheckCfgUpgradeStat: #] bspResOneCfgPart error
[bspGuideCfgPartition #]: bspCheckCfgUpgradeStat error
bspGuideCfgPartition error"
    expect "record as it was" "$(show_record)" "upgrade7=10 upgrade8=13 part7=11 part8=11"
    boot
    expect "exit status of the next boot" "$rc" 0
    expect "mounts after the next boot" "$(mounts)" "$both_mounted"
    expect "A takes the upgraded B's files" "$(tree /parameter0)" "$beta_tree"
    expect "B" "$(tree /parameter1)" "$beta_tree"
    expect "record after the next boot" "$(show_record)" "upgrade7=10 upgrade8=10 part7=11 part8=11"
    ;;
format_fails)
    expect "exit status" "$rc" 255
    expect "mounts" "$(mounts)" "/fake/mtd/7 -> /parameter0"
    [ ! -e "$root/fake/ubi/4" ] || fail "B left attached"
    expect "B untouched" "$(tree /fake/mtd/8)" "$beta_tree"
    expect "messages" "$(grep -E '^(\[|bsp|BSP)' "$root/tmp/out" | sed 's/[0-9]*\]/#]/')" \
        "[bspResOneCfgPart: #] ubiformat /dev/mtd8 -f /backup/parameter.ubifs -y error
[bspGuideCfgPartition #]: bspResOneCfgPart error
bspGuideCfgPartition error"
    [ ! -e "$record" ] || fail "record stored after a failure"
    ;;
umount_refused)
    # /reserve could not be unmounted: it stays, and the files just copied
    # into the rebuilt volume survive.
    expect "exit status" "$rc" 0
    expect "mounts" "$(mounts)" "$both_mounted
/fake/mtd/8 -> /reserve"
    expect "B rebuilt with A's files" "$(tree /parameter1)" "$alpha_tree"
    grep -q '^\[bspResOneCfgPart: [0-9]*\] umount /reserve error$' "$root/tmp/out" ||
        fail "no message about /reserve"
    expect "record" "$(show_record)" "upgrade7=10 upgrade8=10 part7=11 part8=11"
    ;;
esac
if [ "$scenario" != umount_refused ] && [ -e "$root/reserve" ]; then
    fail "/reserve left behind"
fi
[ ! -e "$root/fake/decoy_used" ] || fail "a command was taken from the caller's PATH"

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "sandbox $scenario: ok"
