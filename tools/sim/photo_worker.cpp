// photo_worker stand-in for the device simulator: the picture processor's job in miniature.
//
//   photo_worker SCALE PICTURE THUMBNAIL_DIR NAME ORIGIN_DIR
//
// Copies PICTURE to ORIGIN_DIR/NAME and writes a copy scaled by SCALE ("1/1" to "1/4") to
// THUMBNAIL_DIR/NAME, creating both folders when missing; then removes PICTURE from the inbox,
// which lies on the RAM disk. libjpeg scales while it decodes, in eighths, so "1/3" comes out
// as 3/8 of the width. Each file appears whole: it is written under a hidden temporary name
// and renamed into place. One line on standard output says what was done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace {

constexpr std::size_t kPathSize = 512;
constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr int kThumbnailQuality = 80;
constexpr char kMaxDenominator = 8;

struct Paths {
  char origin[kPathSize];
  char origin_temporary[kPathSize];
  char thumbnail[kPathSize];
  char thumbnail_temporary[kPathSize];
};

// libjpeg reports a fatal error through error_exit, which must not return.
struct JumpingErrors {
  jpeg_error_mgr manager;
  std::jmp_buf back;
};

[[noreturn]] void jump_back(j_common_ptr info) {
  (*info->err->output_message)(info);
  std::longjmp(reinterpret_cast<JumpingErrors *>(info->err)->back, 1);
}

// "1/N" with N from 1 to 8; 0 for anything else.
unsigned scale_denominator(const char *scale) {
  if (scale[0] != '1' || scale[1] != '/' || scale[2] < '1' || scale[2] > '0' + kMaxDenominator ||
      scale[3] != '\0') {
    return 0;
  }
  return static_cast<unsigned>(scale[2] - '0');
}

bool join(char (&out)[kPathSize], const char *folder, const char *prefix, const char *name) {
  int length = std::snprintf(out, sizeof out, "%s/%s%s", folder, prefix, name);
  return length >= 0 && static_cast<std::size_t>(length) < sizeof out;
}

bool make_paths(Paths &paths, const char *thumbnail_dir, const char *name, const char *origin_dir) {
  return join(paths.origin, origin_dir, "", name) &&
         join(paths.origin_temporary, origin_dir, ".", name) &&
         join(paths.thumbnail, thumbnail_dir, "", name) &&
         join(paths.thumbnail_temporary, thumbnail_dir, ".", name);
}

bool make_folder(const char *folder) {
  if (mkdir(folder, 0755) == 0 || errno == EEXIST) return true;
  std::fprintf(stderr, "photo_worker: mkdir %s: %s\n", folder, std::strerror(errno));
  return false;
}

bool copy_file(const char *from, const char *to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    std::fprintf(stderr, "photo_worker: open %s: %s\n", from, std::strerror(errno));
    return false;
  }
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::fprintf(stderr, "photo_worker: open %s: %s\n", to, std::strerror(errno));
    close(in);
    return false;
  }
  static char chunk[kCopyChunk];
  ssize_t got;
  bool ok = true;
  while (ok && (got = read(in, chunk, sizeof chunk)) > 0) {
    ok = write(out, chunk, static_cast<std::size_t>(got)) == got;
  }
  ok = ok && got == 0;
  if (!ok) std::fprintf(stderr, "photo_worker: copy %s: %s\n", from, std::strerror(errno));
  close(in);
  if (close(out) != 0) ok = false;
  return ok;
}

bool rename_into_place(const char *temporary, const char *path) {
  if (rename(temporary, path) == 0) return true;
  std::fprintf(stderr, "photo_worker: rename %s: %s\n", temporary, std::strerror(errno));
  unlink(temporary);
  return false;
}

struct Sizes {
  JDIMENSION width, height, thumbnail_width, thumbnail_height;
};

// Decodes `in` at 1/denominator and encodes each scanline straight into `out`, so that only
// one row is ever held. The caller has set up the error jump for both objects.
void scale_rows(jpeg_decompress_struct &decoder, jpeg_compress_struct &encoder, FILE *in, FILE *out,
                unsigned denominator, Sizes &sizes) {
  jpeg_stdio_src(&decoder, in);
  jpeg_read_header(&decoder, TRUE);
  decoder.scale_num = 1;
  decoder.scale_denom = denominator;
  jpeg_start_decompress(&decoder);
  sizes = {decoder.image_width, decoder.image_height, decoder.output_width, decoder.output_height};

  jpeg_stdio_dest(&encoder, out);
  encoder.image_width = decoder.output_width;
  encoder.image_height = decoder.output_height;
  encoder.input_components = decoder.output_components;
  encoder.in_color_space = decoder.out_color_space;
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, kThumbnailQuality, TRUE);
  jpeg_start_compress(&encoder, TRUE);
  JSAMPARRAY row = (*decoder.mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(&decoder), JPOOL_IMAGE,
      decoder.output_width * static_cast<JDIMENSION>(decoder.output_components), 1);
  while (decoder.output_scanline < decoder.output_height) {
    jpeg_read_scanlines(&decoder, row, 1);
    jpeg_write_scanlines(&encoder, row, 1);
  }
  jpeg_finish_compress(&encoder);
  jpeg_finish_decompress(&decoder);
}

bool write_thumbnail(const char *picture, const char *temporary, unsigned denominator,
                     Sizes &sizes) {
  FILE *in = std::fopen(picture, "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "photo_worker: open %s: %s\n", picture, std::strerror(errno));
    return false;
  }
  FILE *out = std::fopen(temporary, "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "photo_worker: open %s: %s\n", temporary, std::strerror(errno));
    std::fclose(in);
    return false;
  }
  jpeg_decompress_struct decoder;
  jpeg_compress_struct encoder;
  JumpingErrors errors;  // one for both: a failure in either ends the thumbnail
  decoder.err = encoder.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jump_back;
  jpeg_create_decompress(&decoder);
  jpeg_create_compress(&encoder);
  volatile bool ok = false;
  if (setjmp(errors.back) == 0) {
    scale_rows(decoder, encoder, in, out, denominator, sizes);
    ok = true;
  }
  jpeg_destroy_compress(&encoder);
  jpeg_destroy_decompress(&decoder);
  std::fclose(in);
  if (std::fclose(out) != 0) ok = false;
  if (!ok) unlink(temporary);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s SCALE PICTURE THUMBNAIL_DIR NAME ORIGIN_DIR\n", argv[0]);
    return 2;
  }
  const char *scale = argv[1], *picture = argv[2], *thumbnail_dir = argv[3], *name = argv[4],
             *origin_dir = argv[5];
  unsigned denominator = scale_denominator(scale);
  Paths paths;
  if (denominator == 0 || !make_paths(paths, thumbnail_dir, name, origin_dir)) {
    std::fprintf(stderr, "photo_worker: cannot take scale %s or name %s\n", scale, name);
    return 2;
  }
  if (!make_folder(origin_dir) || !make_folder(thumbnail_dir)) return 1;
  if (!copy_file(picture, paths.origin_temporary) ||
      !rename_into_place(paths.origin_temporary, paths.origin)) {
    unlink(paths.origin_temporary);
    return 1;
  }
  Sizes sizes{};
  if (!write_thumbnail(picture, paths.thumbnail_temporary, denominator, sizes) ||
      !rename_into_place(paths.thumbnail_temporary, paths.thumbnail)) {
    return 1;
  }
  unlink(picture);
  std::printf("photo_worker: %s %ux%u, thumbnail %ux%u at %s\n", name, sizes.width, sizes.height,
              sizes.thumbnail_width, sizes.thumbnail_height, scale);
  return 0;
}
