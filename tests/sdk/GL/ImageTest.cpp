/*
 * Tests GL::Image together with textureFormat. textureFormat picks an internal format, transfer
 * format and type from the pixel type, channel count and IntegerStorage. The Image tests cover
 * upload and download round trips across many formats, zeroed new images, and how a compute shader
 * sees normalized storage. They also check that transfers restore the context's pixel-store state
 * and buffer bindings, that mismatched shapes, types and extents are refused, and that moves hand
 * over the texture id. The textureFormat tests use plain TEST and need no context; the rest run
 * through the GlTest fixture.
 */
#include <velquari/GL/Functions.h>
#include <velquari/GL/Image.h>
#include <velquari/GL/Program.h>

#include "GlTest.h"

#include <epoxy/gl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

using namespace Velquari;
using namespace Velquari::GL;
using Velquari::GL::Testing::exceptionMessage;
using Velquari::GL::Testing::GlTest;

TEST(TextureFormat, ChoosesTheStorageOfEachPixelType)
{
	struct Case
	{
		int pixelType;
		int channels;
		IntegerStorage storage;
		TextureFormat expected;
	};
	// Float and half float ignore the storage argument, and Int32 asked for Normalized still gets
	// GL_R32I. The last field is false in both three-channel cases and true in all others.
	const Case cases[] = {
	    {PixelType::Float, 1, IntegerStorage::Integer, {GL_R32F, GL_RED, GL_FLOAT, true}},
	    {PixelType::Float, 2, IntegerStorage::Integer, {GL_RG32F, GL_RG, GL_FLOAT, true}},
	    {PixelType::Float, 3, IntegerStorage::Integer, {GL_RGB32F, GL_RGB, GL_FLOAT, false}},
	    {PixelType::Float, 4, IntegerStorage::Normalized, {GL_RGBA32F, GL_RGBA, GL_FLOAT, true}},
	    {PixelType::HalfFloat, 2, IntegerStorage::Integer, {GL_RG16F, GL_RG, GL_HALF_FLOAT, true}},
	    {PixelType::Int16, 1, IntegerStorage::Integer, {GL_R16I, GL_RED_INTEGER, GL_SHORT, true}},
	    {PixelType::Int16, 2, IntegerStorage::Integer, {GL_RG16I, GL_RG_INTEGER, GL_SHORT, true}},
	    {PixelType::Int16, 2, IntegerStorage::Normalized, {GL_RG16_SNORM, GL_RG, GL_SHORT, true}},
	    {PixelType::UInt16, 1, IntegerStorage::Normalized, {GL_R16, GL_RED, GL_UNSIGNED_SHORT, true}},
	    {PixelType::UInt16, 4, IntegerStorage::Integer, {GL_RGBA16UI, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, true}},
	    {PixelType::Int8, 1, IntegerStorage::Integer, {GL_R8I, GL_RED_INTEGER, GL_BYTE, true}},
	    {PixelType::Int8, 1, IntegerStorage::Normalized, {GL_R8_SNORM, GL_RED, GL_BYTE, true}},
	    {PixelType::UInt8, 1, IntegerStorage::Normalized, {GL_R8, GL_RED, GL_UNSIGNED_BYTE, true}},
	    {PixelType::UInt8, 3, IntegerStorage::Integer, {GL_RGB8UI, GL_RGB_INTEGER, GL_UNSIGNED_BYTE, false}},
	    {PixelType::Int32, 1, IntegerStorage::Normalized, {GL_R32I, GL_RED_INTEGER, GL_INT, true}},
	    {PixelType::UInt32, 2, IntegerStorage::Integer, {GL_RG32UI, GL_RG_INTEGER, GL_UNSIGNED_INT, true}},
	};
	for (const auto& c : cases)
		EXPECT_EQ(textureFormat(c.pixelType, c.channels, c.storage), c.expected)
		    << "pixel type " << c.pixelType << ", " << c.channels << " channels";
}

TEST(TextureFormat, RefusesWhatTexturesCannotHold)
{
	// Double, an unknown pixel type, and channel counts outside 1 to 4 are each refused with their
	// own message.
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([] { textureFormat(PixelType::Double, 1); }),
	          "GL::Image: OpenGL images have no 64-bit float format (pixel type 5130); convert the image to float first");
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([] { textureFormat(1234, 1); }), "GL::Image: unknown pixel type 1234");
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([] { textureFormat(PixelType::Float, 0); }),
	          "GL::Image: 0 channels; textures hold 1 to 4");
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([] { textureFormat(PixelType::Float, 5); }),
	          "GL::Image: 5 channels; textures hold 1 to 4");
}

namespace
{
	/// Distinct bytes in every sample, so that any swap, offset or truncation shows.
	std::unique_ptr<MemImage> patterned(const ImageDescriptor& descriptor)
	{
		auto image = MemImage::create(descriptor);
		auto* bytes = static_cast<std::uint8_t*>(image->data());
		// Byte i is (37 i + i/251) mod 256; the i/251 term shifts the sequence every 251 bytes, so
		// it does not repeat with the 256-byte period of 37 i alone.
		for (std::size_t i = 0; i < image->byteSize(); ++i)
			bytes[i] = std::uint8_t((i * 37 + i / 251) & 0xFF);
		// Floats: keep the pattern clear of NaN payloads, which a driver may canonicalise.
		if (descriptor.pixelType == PixelType::Float)
		{
			auto* floats = static_cast<float*>(image->data());
			// Values of the form i * 0.75 - 1000 are exact in float for these sizes, so the
			// comparison stays bit-exact.
			for (std::size_t i = 0; i < image->byteSize() / 4; ++i)
				floats[i] = float(i) * 0.75f - 1000.0f;
		}
		if (descriptor.pixelType == PixelType::HalfFloat)
		{
			auto* halves = static_cast<std::uint16_t*>(image->data());
			for (std::size_t i = 0; i < image->byteSize() / 2; ++i)
				halves[i] = std::uint16_t(0x3C00 + (i % 1000));  // finite halves from 1.0 upwards
		}
		return image;
	}
}

struct RoundTripCase
{
	int pixelType;
	int channels;
	int slices;
	IntegerStorage storage;
};

class ImageRoundTrip : public GlTest, public ::testing::WithParamInterface<RoundTripCase>
{
};

TEST_P(ImageRoundTrip, UploadThenDownloadGivesTheSameSamples)
{
	const auto c = GetParam();
	// Odd widths: rows of 1- and 2-byte samples are not 4-byte aligned.
	ImageDescriptor descriptor(c.pixelType, 13, 7, c.slices, c.channels);
	// Setting a spacing also checks that the Image keeps the whole descriptor, not just the
	// extents and type.
	descriptor.spacing = Eigen::Vector3d(0.1, 0.2, 0.3);
	auto host = patterned(descriptor);
	Image image(*host, c.storage);
	// A 3-D texture is used only when there is more than one slice.
	EXPECT_EQ(image.target(), c.slices > 1 ? GLenum(GL_TEXTURE_3D) : GLenum(GL_TEXTURE_2D));
	EXPECT_EQ(image.descriptor(), descriptor);
	EXPECT_EQ(*image.download(), *host);
}

// The cases mix three-channel images, several slice counts and both storages, on 13-texel rows.
INSTANTIATE_TEST_SUITE_P(
    Formats, ImageRoundTrip,
    ::testing::Values(RoundTripCase{PixelType::Float, 1, 1, IntegerStorage::Integer},
                      RoundTripCase{PixelType::Float, 2, 4, IntegerStorage::Integer},
                      RoundTripCase{PixelType::Float, 3, 1, IntegerStorage::Integer},
                      RoundTripCase{PixelType::Float, 4, 2, IntegerStorage::Integer},
                      RoundTripCase{PixelType::HalfFloat, 1, 1, IntegerStorage::Integer},
                      RoundTripCase{PixelType::Int8, 1, 3, IntegerStorage::Integer},
                      RoundTripCase{PixelType::UInt8, 3, 1, IntegerStorage::Integer},
                      RoundTripCase{PixelType::UInt8, 1, 1, IntegerStorage::Normalized},
                      RoundTripCase{PixelType::Int16, 1, 1, IntegerStorage::Integer},
                      RoundTripCase{PixelType::Int16, 2, 3, IntegerStorage::Integer},
                      RoundTripCase{PixelType::Int16, 2, 1, IntegerStorage::Normalized},
                      RoundTripCase{PixelType::UInt16, 1, 2, IntegerStorage::Normalized},
                      RoundTripCase{PixelType::Int32, 1, 1, IntegerStorage::Integer},
                      RoundTripCase{PixelType::UInt32, 4, 2, IntegerStorage::Integer}));

using ImageTest = GlTest;

TEST_F(ImageTest, NewImagesAreZero)
{
	Image image(ImageDescriptor(PixelType::Float, 5, 4, 3, 2));
	// The test expects a freshly created host image of the same descriptor to be all zero, so
	// equality means the texture starts zeroed.
	EXPECT_EQ(*image.download(), *MemImage::create(ImageDescriptor(PixelType::Float, 5, 4, 3, 2)));
}

TEST_F(ImageTest, NormalizedStorageIsSeenAsFractionsByShaders)
{
	// The r8 layout reads the normalized texture as fractions, so imageLoad yields value / 255,
	// e.g. 51 / 255 = 0.2.
	const char* source = R"glsl(
#version 450 core
layout(local_size_x = 1) in;
layout(r8) uniform readonly image2D u_in;
layout(r32f) uniform writeonly image2D u_out;
void main() { ivec2 p = ivec2(gl_GlobalInvocationID.xy); imageStore(u_out, p, imageLoad(u_in, p)); }
)glsl";
	TypedImage<std::uint8_t> bytes(ImageDescriptor(PixelType::UInt8, 3, 1));
	bytes.at(0, 0) = 0;
	bytes.at(1, 0) = 51;
	bytes.at(2, 0) = 255;
	Image in(bytes, IntegerStorage::Normalized);
	Image out(ImageDescriptor(PixelType::Float, 3, 1));
	auto program = Program::createCompute(source);
	program->bindImage("u_in", in, Access::ReadOnly);
	program->bindImage("u_out", out, Access::WriteOnly);
	program->dispatchCompute(3, 1, 1);
	// Image stores from a compute shader become visible to a later read only after a barrier.
	memoryBarrier(Barrier::All);
	auto result = out.download();
	const auto& values = dynamic_cast<const TypedImage<float>&>(*result);
	EXPECT_FLOAT_EQ(values.at(0, 0), 0.0f);
	EXPECT_FLOAT_EQ(values.at(1, 0), 0.2f);
	EXPECT_FLOAT_EQ(values.at(2, 0), 1.0f);
}

TEST_F(ImageTest, TransfersLeaveTheContextsPixelStateAsItWas)
{
	// With a buffer bound to GL_PIXEL_UNPACK_BUFFER, a transfer's host pointer is read as an
	// offset into that buffer. An alignment of 8 and a row length of 100 also don't fit 5-byte
	// rows. The round trip can only succeed if Image sets its own state, and the checks below
	// require it to put this state back.
	GLuint buffer = 0;
	glCreateBuffers(1, &buffer);
	glNamedBufferData(buffer, 64, nullptr, GL_STATIC_DRAW);
	glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
	glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
	glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
	glPixelStorei(GL_PACK_ROW_LENGTH, 100);

	auto host = patterned(ImageDescriptor(PixelType::UInt8, 5, 3));
	Image image(*host);
	EXPECT_EQ(*image.download(), *host);

	GLint value = 0;
	glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
	EXPECT_EQ(value, 8);
	glGetIntegerv(GL_PACK_ROW_LENGTH, &value);
	EXPECT_EQ(value, 100);
	glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &value);
	EXPECT_EQ(GLuint(value), buffer);
	glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &value);
	EXPECT_EQ(GLuint(value), buffer);
	// Restores the GL defaults the test changed, so later tests start from the usual state.
	glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
	glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
	glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
	glPixelStorei(GL_PACK_ROW_LENGTH, 0);
	glDeleteBuffers(1, &buffer);
}

TEST_F(ImageTest, TransfersOfAnotherShapeOrTypeAreRefused)
{
	Image image(ImageDescriptor(PixelType::Float, 4, 3, 2, 2));
	auto wrongType = MemImage::create(ImageDescriptor(PixelType::Int32, 4, 3, 2, 2));
	auto wrongShape = MemImage::create(ImageDescriptor(PixelType::Float, 4, 3, 1, 2));
	// The shapes match but the pixel type differs.
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { image.upload(*wrongType); }),
	          "GL::Image::upload: the host image (4 x 3 x 2, 2 channels, pixel type 5124) differs from the GL image "
	          "(4 x 3 x 2, 2 channels, pixel type 5126)");
	// The types match but there is one slice instead of two.
	EXPECT_EQ(exceptionMessage<std::invalid_argument>([&] { image.download(*wrongShape); }),
	          "GL::Image::download: the host image (4 x 3 x 1, 2 channels, pixel type 5126) differs from the GL image "
	          "(4 x 3 x 2, 2 channels, pixel type 5126)");
}

TEST_F(ImageTest, ExtentsOutsideTheLimitsAreRefused)
{
	GLint max2d = 0;
	GLint max3d = 0;
	glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max2d);
	glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &max3d);
	const std::string limits = fmt::format("at least 1 and at most {0} x {0} x {0} (2-D: {1} x {1})", max3d, max2d);
	// Zero or negative sides are refused, as are a width one past the 2-D limit with one slice and
	// one past the 3-D limit with two slices.
	for (const auto& extent : {Eigen::Vector3i(0, 4, 1), Eigen::Vector3i(4, -1, 1), Eigen::Vector3i(4, 4, 0),
	                           Eigen::Vector3i(max2d + 1, 1, 1), Eigen::Vector3i(max3d + 1, 1, 2)})
		EXPECT_EQ(exceptionMessage<std::invalid_argument>(
		              [&] { Image image(ImageDescriptor(PixelType::Float, extent[0], extent[1], extent[2])); }),
		          fmt::format("GL::Image: extents {} x {} x {} must be ", extent[0], extent[1], extent[2]) + limits);
}

TEST_F(ImageTest, TheLargestSideIsTheContextsTextureLimit)
{
	GLint max2d = 0;
	glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max2d);
	EXPECT_EQ(Image::maxSide2d(), max2d);
	// Exactly at the limit is accepted; one past it is refused.
	EXPECT_TRUE(Image::withinLimits(ImageDescriptor(PixelType::Float, 4, Image::maxSide2d())));
	EXPECT_FALSE(Image::withinLimits(ImageDescriptor(PixelType::Float, 4, Image::maxSide2d() + 1)));
}

TEST_F(ImageTest, MovingHandsTheTextureOver)
{
	Image a(ImageDescriptor(PixelType::Float, 2, 2));
	const unsigned int texture = a.id();
	Image b(std::move(a));
	// The moved-from image is left holding id 0.
	EXPECT_EQ(a.id(), 0u);
	EXPECT_EQ(b.id(), texture);
	Image c(ImageDescriptor(PixelType::Int16, 1, 1));
	const unsigned int replaced = c.id();
	c = std::move(b);
	EXPECT_EQ(c.id(), texture);
	EXPECT_EQ(c.descriptor().pixelType, PixelType::Float);
	// Move assignment deletes the texture it replaces while keeping the moved-in one alive.
	EXPECT_FALSE(glIsTexture(replaced));
	EXPECT_TRUE(glIsTexture(texture));
}
