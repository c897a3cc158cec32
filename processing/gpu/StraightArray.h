#pragma once

/// The nearest-element search of the beamformer for eight pixels at once on a straight array
/// (CPU device layer only). Elements on a line parallel to x with x increasing give squared
/// distances that fall and then rise along the array, also as rounded floats: x - e.x is
/// monotonic in e.x and each rounding is monotonic. So the smallest square lies at one of the two
/// elements around the pixel's x, and the element the per-pixel search keeps, the first whose
/// rounded distance equals the smallest one, lies at or just before it. Found from the pixel's x
/// and the mean pitch instead of a pass over every element, with the per-pixel search's own float
/// operations.

#include "processing/gpu/BeamformingBody.h"
#include "processing/gpu/CpuLanes.h"

#if VELQUARI_CUDA_CPU
#include <cmath>
#include <vector>

namespace Velquari::US::GPU
{
	class StraightArray
	{
	public:
		using FloatV = CpuLanes::FloatV;
		using IntV = CpuLanes::IntV;

		/// Straight when every position is finite, y and z are the same for all and x strictly increases.
		StraightArray(const float3* positions, int count)
		{
			if (count <= 0 || positions == nullptr)
				return;
			m_y = positions[0].y;
			m_z = positions[0].z;
			m_x.reserve(std::size_t(count));
			for (int n = 0; n < count; ++n)
			{
				const float3& p = positions[n];
				const bool onLine = std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && p.y == m_y &&
				                    p.z == m_z && (n == 0 || p.x > m_x.back());
				if (!onLine)
				{
					m_x.clear();
					return;
				}
				m_x.push_back(p.x);
			}
			if (count > 1)
				m_inverseMeanPitch = float(count - 1) / (m_x.back() - m_x.front());
		}

		bool straight() const { return !m_x.empty(); }

		/// For each lane: the element of first .. last (within the array, first <= last) nearest to
		/// (x, y, 0) and its distance, as BeamformingBody::nearestElement finds them. x and y must be
		/// finite in every lane.
		void nearest(FloatV x, FloatV y, int first, int last, IntV& index, FloatV& distance) const
		{
			using namespace CpuLanes;
			const char* xs = reinterpret_cast<const char*>(m_x.data());
			const IntV all = splatInt(-1);
			const auto elementX = [&](IntV n) { return floatsOf(gatherWords(xs, n * 4, all)); };
			const float dz = 0.0f - m_z;
			const FloatV dy = y - m_y;
			const auto squaredTo = [&](IntV n) {
				const FloatV dx = x - elementX(n);
				return (dx * dx + dy * dy) + dz * dz;
			};

			// The first element at or beyond x (last + 1 when there is none): guessed from the mean pitch,
			// then stepped to it (no step on an even array but where rounding puts the guess one off).
			FloatV guess = (x - m_x.front()) * m_inverseMeanPitch;
			// Clamped so that NaN (an infinite span times a zero inverse) and overflows give an index.
			guess = guess >= float(first) ? guess : splat(float(first));
			guess = guess <= float(last + 1) ? guess : splat(float(last + 1));
			IntV beyond = __builtin_convertvector(guess, IntV);
			const IntV lastIndex = splatInt(last), firstIndex = splatInt(first);
			// Lanes whose element n lies before x, and lanes whose element n - 1 does not.
			const auto stillBelow = [&](IntV n) { return (n <= last) & (elementX(n < lastIndex ? n : lastIndex) < x); };
			const auto pastIt = [&](IntV n) { return (n > first) & (elementX(n > firstIndex ? n - 1 : firstIndex) >= x); };
			for (IntV up = stillBelow(beyond); anyLane(up); up = stillBelow(beyond))
				beyond -= up;
			for (IntV down = pastIt(beyond); anyLane(down); down = pastIt(beyond))
				beyond += down;

			// Squares fall up to beyond - 1 and rise from beyond: the smallest is at one of the two.
			const IntV hasBefore = beyond > first;
			const IntV hasAt = beyond <= last;
			const IntV before = hasBefore ? beyond - 1 : beyond;
			const IntV at = hasAt ? beyond : before;
			const FloatV squaredBefore = squaredTo(before);
			const FloatV squaredAt = squaredTo(at);
			// The per-pixel search keeps the earlier of two equal squares.
			const FloatV smallest = squaredAt < squaredBefore ? squaredAt : squaredBefore;
			distance = sqrtLanes(smallest);

			// Rounded distances fall (weakly) up to the smallest, so those equal to it before it are a run
			// ending at `before`; the search keeps its first element.
			index = at;
			IntV walking = hasBefore & (sqrtLanes(squaredBefore) == distance);
			IntV candidate = before;
			while (anyLane(walking))
			{
				index = walking ? candidate : index;
				const IntV previous = candidate - 1;
				walking &= previous >= first;
				if (!anyLane(walking))
					break;
				walking &= sqrtLanes(squaredTo(walking ? previous : candidate)) == distance;
				candidate = walking ? previous : candidate;
			}
		}

	private:
		std::vector<float> m_x;
		float m_inverseMeanPitch = 0.0f;
		float m_y = 0.0f;
		float m_z = 0.0f;
	};
}
#endif
