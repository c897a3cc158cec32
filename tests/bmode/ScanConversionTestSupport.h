#pragma once

// What the scan-conversion tests share: the plug-in's shaders from the source tree, pre-scan
// images, a CPU reference of the conversion written out in double precision, and frame
// geometries of every type with the closed-form positions of their pre-scan pixels.
#include "bmode/ScanConversionShader.h"
#include "support/PluginShadersGlTest.h"

#include <velquari/Core/Resource.h>
#include <velquari/GL/ContextManager.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/US/FrameGeometryConvex.h>
#include <velquari/US/FrameGeometryConvexSteered.h>
#include <velquari/US/FrameGeometryLinear.h>
#include <velquari/US/FrameGeometrySector.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace Velquari::US::Testing
{
	inline constexpr double kPi = 3.14159265358979323846;

	/// A test with a GL context of its own and the plug-in's shaders.
	using ScanConversionGlTest = PluginShadersGlTest;

	template <class T>
	std::unique_ptr<TypedImage<T>> prescanImage(int width, int height, int slices, double ySpacing,
	                                            const std::function<T(int, int, int)>& value)
	{
		auto image = std::make_unique<TypedImage<T>>(ImageDescriptor(pixelTypeOf<T>(), width, height, slices));
		image->setSpacing({1.0, ySpacing, 1.0});
		for (int z = 0; z < slices; ++z)
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
					image->at(x, y, z) = value(x, y, z);
		return image;
	}

	/// The scan conversion of one output texel written out in double precision: its centre in
	/// image coordinates, the frame point there, the nearest pre-scan pixel (halves up) or the
	/// mask value off the frame or where `masked` says.
	template <class T>
	double referenceTexel(const FrameGeometry& geometry, const TypedImage<T>& prescan, const Eigen::Vector3d& texCoord,
	                      const std::function<bool(int, int)>& masked, const Eigen::Vector2d& nudge)
	{
		const ImageDescriptor& out = geometry.imgDesc();
		const double maskValue = outputMaskValue(out.pixelType);
		const Eigen::Vector4d p = out.textureToImageMatrix() * Eigen::Vector4d(texCoord.x(), texCoord.y(), texCoord.z(), 1);
		const Eigen::Vector2d uv = geometry.transformPoint(p.head<2>() + nudge, FrameGeometry::MmToNormalized);
		if (!(uv.x() >= 0 && uv.x() <= 1 && uv.y() >= 0 && uv.y() <= 1))
			return maskValue;
		const ImageDescriptor& in = prescan.descriptor();
		const int x = std::clamp(int(std::floor(uv.x() * (in.width - 1) + 0.5)), 0, in.width - 1);
		const int y = std::clamp(int(std::floor(uv.y() * (in.height - 1) + 0.5)), 0, in.height - 1);
		const int z = std::min(int(texCoord.z() * in.slices), in.slices - 1);
		return masked(x, y) ? maskValue : double(prescan.at(x, y, z));
	}

	inline bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

	/// Compares every texel with the reference. Where a position within 2e-5 mm of the texel's
	/// centre (single-precision GL arithmetic) reaches another pre-scan pixel or leaves the frame,
	/// any of those values is accepted; such texels must stay rare.
	template <class T>
	void expectEqualsReference(const FrameGeometry& geometry, const MemImage& converted, const TypedImage<T>& prescan,
	                           const std::function<bool(int, int)>& masked = [](int, int) { return false; })
	{
		const ImageDescriptor& out = geometry.imgDesc();
		ASSERT_TRUE(converted.descriptor().isCompatible(out));
		const auto& result = static_cast<const TypedImage<T>&>(converted);
		const double e = 2e-5;
		const Eigen::Vector2d nudges[] = {{0, 0}, {e, 0}, {-e, 0}, {0, e}, {0, -e}};
		int ambiguous = 0;
		int failures = 0;
		for (int z = 0; z < out.slices; ++z)
			for (int y = 0; y < out.height; ++y)
				for (int x = 0; x < out.width; ++x)
				{
					const Eigen::Vector3d tc((x + 0.5) / out.width, (y + 0.5) / out.height, (z + 0.5) / out.slices);
					std::vector<double> candidates;
					for (const auto& nudge : nudges)
						candidates.push_back(referenceTexel(geometry, prescan, tc, masked, nudge));
					const double got = double(result.at(x, y, z));
					bool allSame = true;
					bool anyMatch = false;
					for (double v : candidates)
					{
						allSame = allSame && same(v, candidates[0]);
						anyMatch = anyMatch || same(v, got);
					}
					ambiguous += allSame ? 0 : 1;
					const bool ok = allSame ? same(got, candidates[0]) : anyMatch;
					if (!ok && ++failures <= 5)
						ADD_FAILURE() << "texel (" << x << ", " << y << ", " << z << "): GL " << got << ", reference "
						              << candidates[0];
				}
		EXPECT_EQ(failures, 0);
		EXPECT_LT(ambiguous, int(out.pixelCount() / 50)) << "texels near a pixel or frame boundary";
	}

	/// Geometries of every type with a pre-scan grid and their closed-form pixel positions (mm,
	/// probe frame): pixel (i, j) of a W x H pre-scan image sits at u = i / (W - 1), v = j / (H - 1).
	struct GeometryCase
	{
		const char* name;
		std::function<std::unique_ptr<FrameGeometry>()> make;
		std::function<Eigen::Vector2d(double u, double v)> position;
	};

	inline Eigen::Vector2d fan(double apexDepth, double theta, double rho)
	{
		return Eigen::Vector2d(0, -apexDepth) + rho * Eigen::Vector2d(std::sin(theta), std::cos(theta));
	}

	inline std::vector<GeometryCase> geometryCases()
	{
		const double deg = kPi / 180;
		return {
		    {"linear", [] { return std::make_unique<FrameGeometryLinear>(20, 30); },
		     [](double u, double v) { return Eigen::Vector2d((u - 0.5) * 20, v * 30); }},
		    {"convex", [] { return std::make_unique<FrameGeometryConvex>(40, 30, 50); },
		     [deg](double u, double v) { return fan(40, (2 * u - 1) * 30 * deg, 40 + v * 50); }},
		    {"sector", [] { return std::make_unique<FrameGeometrySector>(40, 5, 60, 1); },
		     [deg](double u, double v) { return fan(5, (2 * u - 1) * 40 * deg, 5 + v * 55); }},
		    {"convexSteered", [] { return std::make_unique<FrameGeometryConvexSteered>(40, 25, 45, 10); },
		     [deg](double u, double v) {
			     const double theta = (2 * u - 1) * 25 * deg;
			     return Eigen::Vector2d(fan(40, theta, 40) +
			                            v * 45 * Eigen::Vector2d(std::sin(theta + 10 * deg), std::cos(theta + 10 * deg)));
		     }},
		};
	}
}
