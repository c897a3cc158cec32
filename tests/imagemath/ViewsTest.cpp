// The channel broadcast and the permuted view: their CPU values against the per-element rule
// written out here, their device strategies, and the GL evaluation against the CPU.
#include "ImageMathTestSupport.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/GL/TextureRepresentation.h>

#include <gtest/gtest.h>

#include <array>

using namespace Velquari;
using namespace Velquari::ImageMath;
using namespace Velquari::ImageMath::Testing;

namespace
{
	using View = Array<SharedImage const, void, 1>;

	/// A W x H x S image whose sample (x, y, z, c) is 1000 c + 100 z + 10 y + x + 0.5.
	std::unique_ptr<SharedImage> coordinateImage(int w, int h, int s, int channels)
	{
		// Values are written with c innermost, the interleaved layout floatAt reads; sample (2, 1,
		// 0, 1) is 1000 + 10 + 2 + 0.5 = 1012.5, so any read value names the position it came
		// from.
		auto mem = MemImage::create(ImageDescriptor(PixelType::Float, w, h, s, channels));
		float* p = static_cast<float*>(mem->data());
		for (int z = 0; z < s; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					for (int c = 0; c < channels; ++c)
						*p++ = float(1000 * c + 100 * z + 10 * y + x) + 0.5f;
		return std::make_unique<SharedImage>(std::move(mem));
	}

	float floatAt(const SharedImage& image, int x, int y, int z, int c)
	{
		const MemImage& mem = image.mem();
		const ImageDescriptor& d = mem.descriptor();
		// d.index gives the pixel index of (x, y, z); times the channel count plus c reaches the
		// sample.
		return static_cast<const float*>(mem.data())[d.index(x, y, z) * std::size_t(d.channels) + std::size_t(c)];
	}

	/// The view's rule for one element, written out: permuted source position, clamped or border.
	float viewReference(const SharedImage& source, const std::array<int, 3>& order, const std::array<int, 3>& origin,
	                    bool border, int x, int y, int z, int c)
	{
		// Inverts the permutation: inverse[order[i]] = i, so order {1, 2, 0} gives {2, 0, 1}.
		std::array<int, 3> inverse{};
		for (int i = 0; i < 3; ++i)
			inverse[std::size_t(order[std::size_t(i)])] = i;
		const std::array<int, 3> pos = {x + origin[0], y + origin[1], z + origin[2]};
		const ImageDescriptor& d = source.descriptor();
		const std::array<int, 3> size = {d.width, d.height, d.slices};
		std::array<int, 3> q{};
		for (std::size_t j = 0; j < 3; ++j)
		{
			// Source axis j reads the output coordinate at inverse[j], shifted by the origin; with
			// border, any coordinate outside the source returns the -7 given to the view in mix,
			// otherwise it is clamped to the nearest edge.
			q[j] = pos[std::size_t(inverse[j])];
			if (border && (q[j] < 0 || q[j] >= size[j]))
				return -7.0f;
			q[j] = std::min(std::max(q[j], 0), size[j] - 1);
		}
		return floatAt(source, q[0], q[1], q[2], c);
	}

	/// The broadcast of `rf`'s channel 0 times a view of `carrier` in `order` (reference: rf's extents).
	std::unique_ptr<SharedImage> mix(const SharedImage& rf, const SharedImage& carrier, const std::array<int, 3>& order,
	                                 const std::array<int, 3>& origin = {0, 0, 0}, bool border = false)
	{
		// rf supplies the output extents: it is the first operand, and setAxisOrder is given its
		// dimensions.
		const Array<SharedImage const> leaf(&rf);
		// Nearest filtering keeps samples exact, and the -7 border value is what viewReference
		// returns outside the source.
		View view(&carrier, false, MagFilter::Nearest, border ? Wrap::ClampToBorder : Wrap::ClampToEdge,
		          {-7.0f, -7.0f, -7.0f, -7.0f});
		view.setAxisOrder(order, rf.descriptor().dimensions());
		view.origin = origin;
		// Two broadcast channels match the carrier's two channels; with rf all ones the product
		// equals the view's value.
		return evaluateIntoNewImage<float>(broadcastChannels(leaf, 2) * view);
	}

	// All six permutations of three axes.
	const std::array<std::array<int, 3>, 6> kOrders = {
	    {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
}

TEST(ChannelBroadcast, RepeatsChannelZeroOfEveryPixel)
{
	// 9 slices run on a thread team, 8 on the calling thread: both read channel 0 only.
	for (const int slices : {1, 8, 9})
	{
		SCOPED_TRACE(slices);
		const auto rf = coordinateImage(5, 4, slices, 3);
		// A two-channel image of ones, so each output sample is the broadcast value itself.
		const auto ones = imageOf<float>(5, 4, slices, 2, {1.0});
		const Array<SharedImage const> leaf(rf.get());
		const auto out = evaluateIntoNewImage<float>(broadcastChannels(leaf, 2) * Array<SharedImage const>(ones.get()));
		ASSERT_NE(out, nullptr);
		ASSERT_EQ(out->descriptor().channels, 2);
		for (int z = 0; z < slices; ++z)
			for (int y = 0; y < 4; ++y)
				for (int x = 0; x < 5; ++x)
					for (int c = 0; c < 2; ++c)
						ASSERT_EQ(floatAt(*out, x, y, z, c), floatAt(*rf, x, y, z, 0)) << x << " " << y << " " << z << " " << c;
	}
}

TEST(ChannelBroadcast, DeviceStrategyChannelCountsAndFreshCaches)
{
	const auto rf = coordinateImage(3, 2, 1, 1);
	const Array<SharedImage const> leaf(rf.get());
	// A broadcast of four channels may run on GL; five is CPU only.
	EXPECT_EQ(broadcastChannels(leaf, 4).deviceStrategy(), DeviceStrategy::CpuOrGl);
	EXPECT_EQ(broadcastChannels(leaf, 5).deviceStrategy(), DeviceStrategy::CpuOnly);
	EXPECT_EQ(broadcastChannels(leaf, 2).imgDesc().channels, 2);
	EXPECT_EQ(broadcastChannels(leaf, 2).numImages(), 1);
	try
	{
		// Only std::length_error with exactly this text passes; another exception type escapes and
		// fails the test.
		broadcastChannels(leaf, -1);
		ADD_FAILURE() << "a negative channel count was accepted";
	}
	catch (const std::length_error& e)
	{
		EXPECT_STREQ(e.what(), "vector too long");
	}
	const auto typed = broadcastChannels(leaf, 2).convertToTyped<float>();
	// Each thread cache entry of a fresh typed tree starts with index -1 and value 0.
	for (const auto& entry : typed.threadCache())
	{
		EXPECT_EQ(entry.index, -1);
		EXPECT_EQ(entry.value, 0.0);
	}
	EXPECT_EQ(typed.deviceStrategy(), DeviceStrategy::CpuOnly);

	// A broadcast of five channels is evaluated on the CPU, into a host image.
	const auto carrier = imageOf<float>(3, 2, 1, 5, {2.0});
	// Each output sample is 2 times rf's channel 0, here checked at channel 4 of pixel (2, 1, 0).
	const auto out = evaluateIntoNewImage<float>(broadcastChannels(leaf, 5) * Array<SharedImage const>(carrier.get()));
	ASSERT_NE(out, nullptr);
	EXPECT_FALSE(GL::hasGlImage(*out));
	EXPECT_EQ(floatAt(*out, 2, 1, 0, 4), 2.0f * floatAt(*rf, 2, 1, 0, 0));
}

TEST(PermutedView, EveryAxisOrderOriginAndBorderFollowsTheRule)
{
	// rf (4 x 3 x 2) and carrier (3 x 4 x 2) differ in extents, so with the origins below reads
	// can fall outside the carrier and exercise clamping and border.
	const auto rf = imageOf<float>(4, 3, 2, 1, {1.0});
	const auto carrier = coordinateImage(3, 4, 2, 2);
	for (const auto& order : kOrders)
		for (const auto& origin : {std::array<int, 3>{0, 0, 0}, std::array<int, 3>{1, -1, 2}})
			for (const bool border : {false, true})
			{
				SCOPED_TRACE(::testing::Message() << "order " << order[0] << order[1] << order[2] << " origin " << origin[0]
				                                  << origin[1] << origin[2] << (border ? " border" : " edge"));
				// 6 orders x 2 origins x 2 wrap modes = 24 evaluations, each compared sample by
				// sample with viewReference.
				const auto out = mix(*rf, *carrier, order, origin, border);
				ASSERT_NE(out, nullptr);
				for (int z = 0; z < 2; ++z)
					for (int y = 0; y < 3; ++y)
						for (int x = 0; x < 4; ++x)
							for (int c = 0; c < 2; ++c)
								ASSERT_EQ(floatAt(*out, x, y, z, c), viewReference(*carrier, order, origin, border, x, y, z, c))
								    << x << " " << y << " " << z << " " << c;
			}
}

TEST(PermutedView, ReportsItsExtentsAndRefusesOrdersThatAreNoPermutation)
{
	const auto carrier = coordinateImage(1, 6, 1, 2);
	View view(carrier.get());
	// Reference extents (2, 6, 5) under order {1, 2, 0} become (6, 5, 2).
	view.setAxisOrder({1, 2, 0}, Eigen::Vector3i(2, 6, 5));
	EXPECT_EQ(view.imgDesc().dimensions(), Eigen::Vector3i(6, 5, 2));
	EXPECT_EQ(view.inverseAxisOrder, (std::array<int, 3>{2, 0, 1}));
	EXPECT_EQ(View(view).inverseAxisOrder, view.inverseAxisOrder);
	EXPECT_EQ(view.deviceStrategy(), DeviceStrategy::CpuOrGl);
	// A repeated axis and an axis of 3 both throw invalid_argument.
	EXPECT_THROW(view.setAxisOrder({0, 0, 1}, Eigen::Vector3i(1, 1, 1)), std::invalid_argument);
	EXPECT_THROW(view.setAxisOrder({0, 1, 3}, Eigen::Vector3i(1, 1, 1)), std::invalid_argument);
	const auto doubles = imageOf<double>(1, 6, 1, 2, {1.0});
	// A view of double samples is CPU only.
	EXPECT_EQ(View(doubles.get()).deviceStrategy(), DeviceStrategy::CpuOnly);
}

TEST(PermutedView, GlEvaluationEqualsTheCpu)
{
	const auto rf = coordinateImage(4, 3, 2, 1);
	const auto carrier = coordinateImage(3, 4, 2, 2);
	for (const auto& order : kOrders)
		for (const bool border : {false, true})
		{
			SCOPED_TRACE(::testing::Message() << "order " << order[0] << order[1] << order[2] << (border ? " border" : ""));
			// The origin (1, 0, -1) shifts x and z reads past the carrier's edges; the CPU result
			// is the reference for the GL one.
			const auto cpu = mix(*rf, *carrier, order, {1, 0, -1}, border);
			std::unique_ptr<SharedImage> gl;
			{
				// Within this scope evaluation goes to GL, as hasGlImage confirms; mem() is called
				// while the context is still open, before the comparison after the scope.
				GL::ScopedContext context;
				gl = mix(*rf, *carrier, order, {1, 0, -1}, border);
				ASSERT_NE(gl, nullptr);
				ASSERT_TRUE(GL::hasGlImage(*gl));
				gl->mem();
			}
			ASSERT_NE(cpu, nullptr);
			EXPECT_EQ(cpu->mem(), gl->mem());
		}
}
