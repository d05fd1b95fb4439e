/*
 * Turns JPEG bytes back into an RGB pixel buffer with libjpeg and recovers the quality that
 * produced them. decode installs an error manager whose handler jumps back into decode, so any
 * libjpeg error becomes a failed Result carrying libjpeg's own message. decode also keeps the
 * file's first quantisation table. quality_of rebuilds the table libjpeg makes for each quality
 * from 1 to 100 and compares it with that one. mean_around averages the decoded pixels over a
 * window clipped to the image.
 */
#include "jpeg_check.hpp"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace quorl::screenshot::test {
namespace {

// pub comes first so that info->err, which points at pub, can be cast back to the whole
// ErrorManager.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error_exit, which would end the process; the message is formatted
// into the buffer before the jump, because nothing can be formatted afterwards.
void on_error(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// The table libjpeg writes for a quality, scaled from the standard one.
std::array<uint16_t, 64> standard_luma_table(int quality) {
  std::array<uint16_t, 64> table{};
  // A compress struct is set up only to read the tables it generates; the colour space and
  // component count must be set before jpeg_set_defaults.
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  info.in_color_space = JCS_RGB;
  info.input_components = 3;
  jpeg_set_defaults(&info);
  // TRUE forces baseline tables, which limits each entry to at most 255.
  jpeg_set_quality(&info, quality, TRUE);
  for (int i = 0; i < 64; ++i) table[i] = info.quant_tbl_ptrs[0]->quantval[i];
  jpeg_destroy_compress(&info);
  return table;
}

}  // namespace

// No object with a destructor lives between setjmp and a longjmp to it.
Result<Decoded> decode(const std::vector<uint8_t>& jpeg) {
  Decoded out;
  jpeg_decompress_struct info{};
  ErrorManager err{};
  info.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  // setjmp returns nonzero only when on_error jumps back; the struct is then destroyed and the
  // saved message is returned as the failure.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return fail("libjpeg: {}", err.message);
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  // Table 0 holds the luminance table; if it is absent, luma_table stays all zeros and quality_of
  // finds no match.
  if (info.quant_tbl_ptrs[0]) {
    for (int i = 0; i < 64; ++i) out.luma_table[i] = info.quant_tbl_ptrs[0]->quantval[i];
  }
  // The component count comes from the file before any conversion, so a grayscale file reports 1.
  out.components = info.num_components;
  // Asking for RGB output makes every row exactly width times 3 bytes, which matches the buffer
  // sized below.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.rgb.resize(std::size_t{out.width} * out.height * 3);
  // One scanline is read at a time, straight into its own row of the buffer.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgb.data() + std::size_t{info.output_scanline} * out.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

std::optional<int> quality_of(const Decoded& image) {
  // Quality levels are tried from 1 upwards and the first exact match is returned; each try builds
  // a fresh compress struct.
  for (int quality = 1; quality <= 100; ++quality) {
    if (standard_luma_table(quality) == image.luma_table) return quality;
  }
  return std::nullopt;
}

std::array<double, 3> Decoded::mean_around(uint32_t x, uint32_t y, uint32_t radius) const {
  std::array<double, 3> sum{};
  std::size_t count = 0;
  // The start is clipped at 0 without unsigned wrap-around, and the end at the image edge: x = 5
  // with radius 20 covers columns 0 to 25.
  for (uint32_t row = y > radius ? y - radius : 0; row <= y + radius && row < height; ++row) {
    for (uint32_t col = x > radius ? x - radius : 0; col <= x + radius && col < width; ++col) {
      const uint8_t* p = rgb.data() + (std::size_t{row} * width + col) * 3;
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
      ++count;
    }
  }
  // A window that lies wholly outside the image has count 0 and gives zeros rather than a division
  // by zero.
  for (auto& s : sum) s = count ? s / static_cast<double>(count) : 0;
  return sum;
}

}  // namespace quorl::screenshot::test
