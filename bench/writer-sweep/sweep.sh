#!/bin/bash
# Writer sweep: other programs (ImageMagick, GraphicsMagick, netpbm, libtiff's
# tools, libvips, cjpeg) write small pictures in every form their options
# give; each file is read by morphast and by the writer's own family and a
# second decoder, and the colours are compared pixel by pixel.
#
#   bench/writer-sweep/sweep.sh MORPHAST [WORKDIR] [FILTER]
#
# One line a file on standard output:
#   ok       ours equals the writer's decode (and the second decoder's, when it reads the file)
#   ok*      ours equals the second decoder; the writer's own decode differs
#   REFUSED  ours refuses a file a peer reads (the message follows)
#   DIFF     ours equals no peer (differing bytes against each peer follow)
#   skip     no peer reads the file either
# Colours are compared with alpha dropped on every side (ours with
# --background none). A picture with alpha is then read by us with
# --colours rgba and its alpha compared with ImageMagick's, GraphicsMagick's
# and libvips's; a line "alpha" says who differs (or "alpha lost" when we
# keep none). FILTER is a
# regular expression on the case names. ImageMagick and GraphicsMagick decode
# with -auto-orient, so that a TIFF orientation is shown as the format says.
set -u
ours=${1:?usage: sweep.sh MORPHAST [WORKDIR] [FILTER]}
work=${2:-$(mktemp -d)}
filter=${3:-.}
mkdir -p "$work"
cd "$work" || exit 1

have() { command -v "$1" >/dev/null 2>&1; }

# Every decode ends as a P6 file of maxval 255 (16-bit samples rounded by pamdepth).
normalise() { pamdepth 255 2>/dev/null | ppmtoppm 2>/dev/null; }

# Decoders: decode NAME FILE OUT; the format's own netpbm reader is given by the case.
decode() {
    local how=$1 in=$2 out=$3
    case $how in
        im) convert "$in[0]" -auto-orient -alpha off ppm:- 2>/dev/null | normalise >"$out" ;;
        gm) gm convert "$in[0]" -auto-orient ppm:- 2>/dev/null | normalise >"$out" ;;
        # The colour bands only: alpha dropped, as on the other sides.
        vips) { vips extract_band "$in" "$out.v.ppm" 0 --n 3 2>/dev/null ||
                vips extract_band "$in" "$out.v.ppm" 0 2>/dev/null; } &&
              normalise <"$out.v.ppm" >"$out"; rm -f "$out.v.ppm" ;;
        tiff2rgba) tiff2rgba -n "$in" "$out.t.tif" 2>/dev/null && tifftopnm "$out.t.tif" 2>/dev/null | normalise >"$out"
                   rm -f "$out.t.tif" ;;
        *) eval "$how" <"$in" 2>/dev/null | normalise >"$out" ;;
    esac
    [ -s "$out" ] && head -c 2 "$out" | grep -q P6
}

# Differing bytes of two decodes, or "size" when their headers differ.
differ() {
    if ! cmp -s <(head -c 20 "$1" | head -n 2) <(head -c 20 "$2" | head -n 2); then echo size; return; fi
    cmp -l "$1" "$2" 2>/dev/null | wc -l
}

# Source pictures of width W: rgb (many colours), pal (at most 125 colours),
# few (8 colours), grey, bw, rgba, greya.
make_sources() {
    local w=$1
    [ -f "rgb$w.ppm" ] && return
    convert -size "${w}x7" xc: -channel R -fx '((i*7+j*31)%256)/255' -channel G -fx '((i*13+j*5)%256)/255' \
        -channel B -fx '((i*i+j*3)%256)/255' +channel -depth 8 "rgb$w.ppm"
    convert "rgb$w.ppm" -posterize 5 -depth 8 "pal$w.ppm"
    convert "rgb$w.ppm" -posterize 2 -depth 8 "few$w.ppm"
    convert "rgb$w.ppm" -colorspace gray -depth 8 "grey$w.pgm"
    convert "grey$w.pgm" -threshold 50% "bw$w.pbm"
    convert "rgb$w.ppm" \( "grey$w.pgm" \) -alpha off -compose CopyOpacity -composite -depth 8 "rgba$w.png"
    convert "grey$w.pgm" \( "rgb$w.ppm" -channel G -separate \) -alpha off -compose CopyOpacity -composite \
        -depth 8 "greya$w.png"
    convert "rgba$w.png" "rgba$w.pam"
    convert "greya$w.png" "greya$w.pam"
}

counts_ok=0 counts_refused=0 counts_diff=0 counts_skip=0 counts_alpha=0

# The alpha of FILE as a PGM of maxval 255, by decoder NAME.
alpha_of() {
    local how=$1 in=$2 out=$3 bands
    case $how in
        im) convert "$in[0]" -auto-orient -alpha extract pgm:- 2>/dev/null | pamdepth 255 >"$out" ;;
        gm) gm convert "$in[0]" -auto-orient -channel Opacity -negate pgm:- 2>/dev/null | pamdepth 255 >"$out" ;;
        vips) bands=$(vipsheader -f bands "$in" 2>/dev/null)
              case $bands in 2 | 4) vips extract_band "$in" "$out.v.pgm" $((bands - 1)) 2>/dev/null &&
                                    pamdepth 255 <"$out.v.pgm" >"$out"; rm -f "$out.v.pgm" ;;
                             *) : >"$out" ;; esac ;;
        ours) "$ours" --convert "$in" "$out.pam" --type pnm --colours rgba --quiet >/dev/null 2>&1 &&
              bands=$(sed -n 's/^DEPTH //p' "$out.pam" | head -n 1) &&
              case $bands in 2 | 4) pamchannel -infile "$out.pam" $((bands - 1)) | pamtopnm -assume | pamdepth 255 >"$out" ;;
                             *) : >"$out" ;; esac; rm -f "$out.pam" ;;
    esac 2>/dev/null
    [ -s "$out" ]
}

# Alpha of a picture that has it: ours against each peer that gives one.
compare_alpha() {
    local name=$1 f=$2 peer verdict=""
    if ! alpha_of ours "$f" ours.a.pgm; then
        alpha_of im "$f" im.a.pgm && ! [ "$(pamsumm -min -brief im.a.pgm 2>/dev/null)" = 255 ] &&
            { echo "alpha    $name: alpha lost"; counts_alpha=$((counts_alpha + 1)); }
        return
    fi
    for peer in im gm vips; do
        alpha_of $peer "$f" peer.a.pgm || continue
        cmp -s peer.a.pgm ours.a.pgm && verdict="$verdict $peer=" || verdict="$verdict $peer:$(cmp -l peer.a.pgm ours.a.pgm 2>/dev/null | wc -l)"
    done
    case $verdict in
        *:*) echo "alpha    $name:$verdict"; counts_alpha=$((counts_alpha + 1)) ;;
    esac
}

# run NAME EXT SOURCE WRITER NETPBM_DECODER [SECOND]
#   WRITER: a command with %i (source) and %o (file written);
#   NETPBM_DECODER: the format's netpbm reader on standard input, or -;
#   the writer's own decode is im for convert, gm for gm convert, the netpbm
#   reader for netpbm writers and tiff2rgba for libtiff's; SECOND another.
run() {
    local name=$1 ext=$2 source=$3 writer=$4 netpbm=$5
    [[ $name =~ $filter ]] || return 0
    local w
    for w in 1 17 641; do
        make_sources "$w"
        local src
        src=$(ls "$source$w".* 2>/dev/null | head -n 1)
        local f="f.$ext" cmd=${writer//%i/$src}
        cmd=${cmd//%o/$f}
        rm -f "$f"
        local tool=${writer%% *}
        if ! have "$tool"; then echo "skip     $name w$w: no $tool"; counts_skip=$((counts_skip + 1)); continue; fi
        if ! eval "$cmd" >/dev/null 2>&1 || [ ! -s "$f" ]; then
            echo "skip     $name w$w: the writer failed"; counts_skip=$((counts_skip + 1)); continue
        fi
        local own second
        case $tool in
            convert) own=im second=gm ;;
            gm) own=gm second=im ;;
            tiffcp | tiffcrop | ppm2tiff | raw2tiff) own=tiff2rgba second=gm ;;
            vips) own=vips second=gm ;;
            *) own=$netpbm second=gm ;;
        esac
        [ "${6:-}" ] && second=$6
        [ "$own" = - ] && own=im
        local msg
        msg=$("$ours" --convert "$f" ours.ppm --type pnm --colours rgb --background none --quiet 2>&1)
        local ours_ok=$?
        [ $ours_ok = 0 ] && { normalise <ours.ppm >ours.n.ppm; mv ours.n.ppm ours.ppm; }
        local own_ok=1 second_ok=1
        decode "$own" "$f" own.ppm || own_ok=0
        decode "$second" "$f" second.ppm || second_ok=0
        if [ $ours_ok != 0 ]; then
            if [ $own_ok = 1 ] || [ $second_ok = 1 ]; then
                echo "REFUSED  $name w$w: $msg"; counts_refused=$((counts_refused + 1))
                cp "$f" "refused-${name//[^A-Za-z0-9]/_}-w$w.$ext"
            else
                echo "skip     $name w$w: nobody reads it"; counts_skip=$((counts_skip + 1))
            fi
            continue
        fi
        local d_own=- d_second=-
        [ $own_ok = 1 ] && d_own=$(differ own.ppm ours.ppm)
        [ $second_ok = 1 ] && d_second=$(differ second.ppm ours.ppm)
        if [ "$d_own" = 0 ] && [ "$d_second" != size ] && { [ "$d_second" = 0 ] || [ "$d_second" = - ]; }; then
            echo "ok       $name w$w"; counts_ok=$((counts_ok + 1))
        elif [ "$d_own" = 0 ]; then
            echo "ok       $name w$w ($second differs: $d_second)"; counts_ok=$((counts_ok + 1))
        elif [ "$d_second" = 0 ]; then
            echo "ok*      $name w$w ($own differs: $d_own)"; counts_ok=$((counts_ok + 1))
        else
            echo "DIFF     $name w$w ($own: $d_own, $second: $d_second)"; counts_diff=$((counts_diff + 1))
            cp "$f" "diff-${name//[^A-Za-z0-9]/_}-w$w.$ext"
        fi
        case $source in rgba | greya) compare_alpha "$name w$w" "$f" ;; esac
    done
}

# ---------------------------------------------------------------- PCX
for c in "" "-compress none"; do
    for t in rgb pal few grey bw rgba; do
        run "pcx im $t $c" pcx $t "convert %i $c PCX:%o" pcxtoppm
        run "pcx gm $t $c" pcx $t "gm convert %i $c PCX:%o" pcxtoppm
    done
    run "pcx im palette $c" pcx pal "convert %i -type Palette $c PCX:%o" pcxtoppm
    run "pcx im bilevel $c" pcx bw "convert %i -type Bilevel $c PCX:%o" pcxtoppm gm
    run "pcx gm palette $c" pcx pal "gm convert %i -type Palette $c PCX:%o" pcxtoppm
done
for o in "" -24bit -8bit -planes=1 -planes=2 -planes=3 -planes=4 -packed -stdpalette; do
    for t in pal few bw grey; do run "pcx ppmtopcx $o $t" pcx $t "ppmtopcx $o %i > %o" pcxtoppm; done
done
run "pcx ppmtopcx -24bit rgb" pcx rgb "ppmtopcx -24bit %i > %o" pcxtoppm

# ---------------------------------------------------------------- GIF
for t in pal few grey bw rgba; do
    for i in "" "-interlace Line"; do
        run "gif im $t $i" gif $t "convert %i $i GIF:%o" giftopnm
        run "gif gm $t $i" gif $t "gm convert %i $i GIF:%o" giftopnm
    done
done
for t in pal few grey bw; do
    run "gif pamtogif $t" gif $t "pamtogif %i > %o" giftopnm
    run "gif pamtogif -interlace $t" gif $t "pamtogif -interlace %i > %o" giftopnm
    run "gif pamtogif -sort $t" gif $t "pamtogif -sort %i > %o" giftopnm
    run "gif ppmtogif $t" gif $t "ppmtogif %i > %o" giftopnm
done
run "gif pamtogif alpha" gif rgba "convert %i -posterize 3 pam:- | pamtogif > %o" giftopnm

# ---------------------------------------------------------------- TIFF
for c in None LZW Zip RLE JPEG Fax Group4; do
    for t in rgb pal grey bw rgba; do
        case $c$t in Fax[rpg]* | Group4[rpg]*) continue ;; esac
        run "tiff im $c $t" tif $t "convert %i -compress $c TIFF:%o" tifftopnm
        run "tiff gm $c $t" tif $t "gm convert %i -compress $c TIFF:%o" tifftopnm
    done
done
for t in rgb grey pal bw; do
    run "tiff im palette $t" tif $t "convert %i -type Palette TIFF:%o" tifftopnm
    run "tiff im 16-bit $t" tif $t "convert %i -depth 16 TIFF:%o" tifftopnm
    run "tiff gm 16-bit $t" tif $t "gm convert %i -depth 16 TIFF:%o" tifftopnm
    run "tiff im planar $t" tif $t "convert %i -interlace Plane TIFF:%o" tifftopnm
    run "tiff im tiled $t" tif $t "convert %i -define tiff:tile-geometry=16x16 TIFF:%o" tifftopnm
    run "tiff im msb-first 4-bit $t" tif $t "convert %i -depth 4 TIFF:%o" tifftopnm
    run "tiff im 2-bit $t" tif $t "convert %i -depth 2 TIFF:%o" tifftopnm
    run "tiff im lsb2msb $t" tif $t "convert %i -define tiff:fill-order=lsb TIFF:%o" tifftopnm
    run "tiff im big-endian $t" tif $t "convert %i -endian MSB TIFF:%o" tifftopnm
    run "tiff im predictor $t" tif $t "convert %i -compress LZW -define tiff:predictor=2 TIFF:%o" tifftopnm
    run "tiff im rows-per-strip 1 $t" tif $t "convert %i -define tiff:rows-per-strip=1 TIFF:%o" tifftopnm
    run "tiff im miniswhite $t" tif $t "convert %i -define quantum:polarity=min-is-white TIFF:%o" tifftopnm
    for o in TopLeft TopRight BottomRight BottomLeft LeftTop RightTop RightBottom LeftBottom; do
        run "tiff im orient $o $t" tif $t "convert %i -orient $o TIFF:%o" tifftopnm tiff2rgba
    done
done
for o in -none -packbits -lzw -flate "-lzw -predictor=2" -msb2lsb -lsb2msb -minisblack -miniswhite -truecolor -color; do
    for t in rgb pal grey bw; do run "tiff pnmtotiff $o $t" tif $t "pnmtotiff $o %i > %o" tifftopnm; done
done
run "tiff pnmtotiff -g3 bw" tif bw "pnmtotiff -g3 %i > %o" tifftopnm
run "tiff pnmtotiff -g4 bw" tif bw "pnmtotiff -g4 %i > %o" tifftopnm
run "tiff pnmtotiff -rowsperstrip=1 rgb" tif rgb "pnmtotiff -rowsperstrip=1 %i > %o" tifftopnm
for c in none lzw lzw:2 zip zip:2 packbits jpeg g3 g4 lzma zstd; do
    for t in rgb grey bw; do
        case $c$t in g[34][rg]*) continue ;; esac
        run "tiff tiffcp -c $c $t" tif $t "pnmtotiff -none %i > src.tif && tiffcp -c $c src.tif %o" tifftopnm
        run "tiff tiffcp -c $c tiled $t" tif $t "pnmtotiff -none %i > src.tif && tiffcp -c $c -t -w 16 -l 16 src.tif %o" tifftopnm
        run "tiff tiffcp -c $c separate $t" tif $t "pnmtotiff -none %i > src.tif && tiffcp -c $c -p separate src.tif %o" tifftopnm
    done
done
run "tiff tiffcp bigtiff rgb" tif rgb "pnmtotiff -none %i > src.tif && tiffcp -8 src.tif %o" tifftopnm
for t in rgb grey rgba; do
    for o in "" "[compression=lzw]" "[compression=deflate]" "[tile]" "[compression=jpeg]" "[squash]" "[bitdepth=4]" "[bitdepth=1]"; do
        run "tiff vips $o $t" tif $t "vips copy %i %o$o" tifftopnm
    done
done

# ---------------------------------------------------------------- TARGA
for c in "" "-compress RLE" "-compress None"; do
    for t in rgb pal grey bw rgba; do
        run "tga im $t $c" tga $t "convert %i $c TGA:%o" tgatoppm
        run "tga gm $t $c" tga $t "gm convert %i $c TGA:%o" tgatoppm
    done
    for o in TopLeft BottomLeft; do
        run "tga im orient $o $c" tga rgb "convert %i -orient $o $c TGA:%o" tgatoppm
    done
    run "tga im palette $c" tga pal "convert %i -type Palette $c TGA:%o" tgatoppm
done
for o in "" -rgb -cmap -mono -norle "-cmap -norle" "-mono -norle" "-rgb -norle"; do
    for t in rgb pal grey; do
        case $o$t in *cmap*rgb | *mono*rgb | *mono*pal) continue ;; esac
        run "tga pamtotga $o $t" tga $t "pamtotga $o %i > %o" tgatoppm
    done
done
run "tga pamtotga alpha" tga rgba "pamtotga %i > %o" tgatoppm
run "tga ppmtotga rgb" tga rgb "ppmtotga %i > %o" tgatoppm

# ---------------------------------------------------------------- Sun raster
for t in rgb pal grey bw rgba; do
    for c in "" "-compress RLE" "-compress None"; do
        run "sun im $t $c" ras $t "convert %i $c SUN:%o" rasttopnm
        run "sun gm $t $c" ras $t "gm convert %i $c SUN:%o" rasttopnm
    done
    run "sun im palette $t" ras $t "convert %i -type Palette SUN:%o" rasttopnm
done
for o in "" -standard -rle -depth=8 -depth=24 -depth=32; do
    for t in rgb pal grey bw; do run "sun pnmtorast $o $t" ras $t "pnmtorast $o %i > %o" rasttopnm; done
done

# ---------------------------------------------------------------- XWD
for t in rgb pal grey bw; do
    run "xwd im $t" xwd $t "convert %i XWD:%o" xwdtopnm
    run "xwd gm $t" xwd $t "gm convert %i XWD:%o" xwdtopnm
    for o in "" -pseudodepth=8 -pseudodepth=4 -pseudodepth=1 -directcolor; do
        run "xwd pnmtoxwd $o $t" xwd $t "pnmtoxwd $o %i > %o" xwdtopnm
    done
done

# ---------------------------------------------------------------- SGI
for t in rgb grey rgba greya; do
    for c in "" "-compress RLE" "-compress None"; do
        run "sgi im $t $c" sgi $t "convert %i $c SGI:%o" sgitopnm
        run "sgi gm $t $c" sgi $t "gm convert %i $c SGI:%o" sgitopnm
    done
    run "sgi im 16-bit $t" sgi $t "convert %i -depth 16 SGI:%o" sgitopnm
done
for o in "" -rle -verbatim; do
    for t in rgb grey; do run "sgi pnmtosgi $o $t" sgi $t "pnmtosgi $o %i > %o" sgitopnm; done
done

# ---------------------------------------------------------------- PNG
for t in rgb pal few grey bw rgba greya; do
    run "png im $t" png $t "convert %i PNG:%o" pngtopam vips
    run "png gm $t" png $t "gm convert %i PNG:%o" pngtopam vips
    run "png im interlace $t" png $t "convert %i -interlace PNG PNG:%o" pngtopam vips
    run "png im 16-bit $t" png $t "convert %i -depth 16 PNG:%o" pngtopam vips
    run "png im png8 $t" png $t "convert %i PNG8:%o" pngtopam vips
    run "png im png24 $t" png $t "convert %i PNG24:%o" pngtopam vips
    run "png im png48 $t" png $t "convert %i PNG48:%o" pngtopam vips
    run "png im palette $t" png $t "convert %i -type Palette PNG:%o" pngtopam vips
    run "png vips $t" png $t "vips copy %i %o" pngtopam
    run "png vips interlace $t" png $t "vips copy %i %o[interlace]" pngtopam
    run "png vips palette $t" png $t "vips copy %i %o[palette]" pngtopam
    run "png vips 16-bit $t" png $t "vips cast %i %o ushort" pngtopam
done
for o in "" -interlace -compression=0 -compression=9 -force -hist; do
    for t in rgb pal grey bw; do run "png pnmtopng $o $t" png $t "pnmtopng $o %i > %o" pngtopam; done
done
run "png pnmtopng alpha" png rgb "pnmtopng -alpha=grey$((0)) %i > %o" pngtopam
for t in rgb pal grey; do run "png pnmtopng 16-bit $t" png $t "pamdepth 65535 %i | pnmtopng > %o" pngtopam; done

# ---------------------------------------------------------------- JPEG
for t in rgb grey; do
    for o in "" -progressive -optimize -grayscale "-quality 100" "-sample 1x1" "-sample 2x2" -arithmetic "-dct float" -baseline "-restart 1"; do
        run "jpeg cjpeg $o $t" jpg $t "cjpeg $o %i > %o" djpeg im
    done
    run "jpeg im $t" jpg $t "convert %i JPEG:%o" djpeg
    run "jpeg im progressive $t" jpg $t "convert %i -interlace JPEG JPEG:%o" djpeg
    run "jpeg im 4:4:4 $t" jpg $t "convert %i -sampling-factor 1x1 JPEG:%o" djpeg
    run "jpeg im cmyk $t" jpg $t "convert %i -colorspace CMYK JPEG:%o" djpeg
    run "jpeg gm $t" jpg $t "gm convert %i JPEG:%o" djpeg
    run "jpeg vips $t" jpg $t "vips copy %i %o" djpeg
done

# ---------------------------------------------------------------- PNM / PAM
for t in rgb grey bw rgba greya; do
    for f in PNM PPM PGM PBM PAM; do
        case $f$t in PPM*a | PGM*a | PBM*a) continue ;; esac
        run "pnm im $f $t" pnm $t "convert %i $f:%o" "pamtopnm -assume"
        run "pnm im $f plain $t" pnm $t "convert %i -compress none $f:%o" "pamtopnm -assume"
        run "pnm im $f 16-bit $t" pnm $t "convert %i -depth 16 $f:%o" "pamtopnm -assume"
        run "pnm gm $f $t" pnm $t "gm convert %i $f:%o" "pamtopnm -assume"
    done
done
for t in rgb grey bw; do
    run "pnm pnmtoplainpnm $t" pnm $t "pnmtoplainpnm %i > %o" "pamtopnm -assume"
    run "pnm pamdepth 65535 $t" pnm $t "pamdepth 65535 %i > %o" "pamtopnm -assume"
    run "pnm pamdepth 1000 $t" pnm $t "pamdepth 1000 %i > %o" "pamtopnm -assume"
    run "pnm pamtopam $t" pnm $t "pamtopam < %i > %o" "pamtopnm -assume"
done
run "pnm pamtopam alpha" pnm rgba "cat %i > %o" "pamtopnm -assume"

echo "== ok $counts_ok, refused $counts_refused, differ $counts_diff, skipped $counts_skip, alpha differs $counts_alpha (files kept in $work)"
