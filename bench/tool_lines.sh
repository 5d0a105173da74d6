#!/bin/sh
# One image through the same tool command lines that the back-end runs when it compresses an image
# in place without options, the result then moved over the input. scripts/bench.sh runs it through
# `xargs -P` as the baseline of the compression figure.
#   sh bench/tool_lines.sh <tools dir> <image>
# The PNG re-compressor is advpng: the back-end takes advdef only for inputs with an sRGB, gAMA or
# iCCP chunk, and bench_data writes PNGs without any.
t=$1
f=$2
o=$2.out
case $f in
*.jpg)
  "$t/cjpeg-mod" -optimize -quant-baseline -quality 67 -sample 1x1 -quant-table 3 "$f" >"$o"
  ;;
*.png)
  "$t/pngquant-mod" "$f" --output="$o" --quality=10-98 -f
  # 99: the quality range cannot be met; the input goes on unquantised, as in the back-end
  if [ $? -eq 99 ]; then cp "$f" "$o"; fi
  "$t/advpng" -z -3 "$o" >/dev/null
  ;;
*.gif)
  "$t/gifsicle" -O5 --lossy=30 -o "$o" "$f"
  ;;
*)
  exit 0
  ;;
esac && mv "$o" "$f"
