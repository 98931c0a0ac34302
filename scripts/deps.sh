#!/usr/bin/env bash
# Installs the Debian packages that Trellan needs to build, run and test, when missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config
    # links in a fraction of ld's time
    lld
    qtbase5-dev qtbase5-private-dev qttools5-dev
    libxml2-dev libxml2-utils
    liblua5.2-dev lua5.2
    libicu-dev icu-devtools
    libssl-dev openssl zlib1g-dev libbz2-dev
    libgraphviz-dev graphviz
    swig python3-dev
    # binary templates run through the C preprocessor in C++ mode (cpp needs
    # g++'s cc1plus for it), bounded by prlimit and timeout
    cpp g++ util-linux coreutils
    libgtest-dev libgmock-dev libbenchmark-dev
    fonts-dejavu-core fonts-noto-mono fontconfig
    rhash bsdiff xxd unzip binutils file
    locales
    clang
    desktop-file-utils xdg-utils shared-mime-info
    xvfb xauth imagemagick xdotool
    # window tests under a real window manager: its frames, read with xwininfo and xprop
    openbox x11-utils
    # saves onto file systems through FUSE that cannot hold owners, modes or
    # access lists, or exchange names: images made and mounted by the tests
    fuse3 bindfs fusefat exfat-fuse ntfs-3g dosfstools exfatprogs
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
