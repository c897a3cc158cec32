#pragma once

#include <velquari/Lib/ImageDescriptor.h>

#include <cstdint>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Velquari::GL
{
	class Program;
}

/// Image math: per-pixel expressions over images, scalars and masks, written as trees of nodes that
/// hold their children by value. Each node has two faces: the tree side (`ExprInterface`: result
/// descriptor, image count, device strategy, children) and the GLSL side (`internal::GlExprInterface`:
/// names, declarations, text and bindings of the GL program that evaluates the tree).
namespace Velquari::ImageMath
{
	/// Sampler magnification filter (a GL enum value).
	enum class MagFilter : std::uint32_t
	{
		Nearest = 0x2600,
		Linear = 0x2601
	};

	/// Sampler wrap mode (a GL enum value).
	enum class Wrap : std::uint32_t
	{
		ClampToEdge = 0x812F,
		ClampToBorder = 0x812D,
		Repeat = 0x2901,
		MirroredRepeat = 0x8370
	};

	/// Device strategies: where a subtree can be evaluated. A tree reports the minimum over its nodes.
	namespace DeviceStrategy
	{
		constexpr int CpuOnly = 0;
		/// Between the two: a cap that a wrapper node puts on its subtree.
		constexpr int Capped = 1;
		constexpr int CpuOrGl = 2;
	}

	/// The tree side of a node. Kinds add their structure accessors (`lhs`, `operand`, ...) in their bases.
	class ExprInterface
	{
	public:
		ExprInterface() = default;
		ExprInterface(const ExprInterface&) = default;
		ExprInterface& operator=(const ExprInterface&) = default;
		virtual ~ExprInterface() = default;

		/// Pixel type, extents and channel count of the node's result.
		virtual ImageDescriptor imgDesc() const = 0;
		/// How many images the result spans: 1 for an image leaf, 0 for a constant, the largest
		/// value of the children for inner nodes.
		virtual int numImages() const = 0;
		/// `DeviceStrategy` value of the subtree.
		virtual int deviceStrategy() const = 0;
	};

	namespace internal
	{
		/// Key of the naming pass: an address and, optionally, a type (equal when both agree).
		struct TaggingIndex
		{
			const void* address = nullptr;
			std::optional<std::type_index> type;

			bool operator==(const TaggingIndex& o) const { return address == o.address && type == o.type; }
		};

		struct TaggingIndexHash
		{
			std::size_t operator()(const TaggingIndex& k) const noexcept
			{
				const std::size_t a = std::hash<const void*>()(k.address);
				return k.type ? a ^ (k.type->hash_code() * 0x9e3779b97f4a7c15ull) : a;
			}
		};

		/// Names already given in a naming pass: each value is the address of the first owner's name string.
		using NameMap = std::unordered_map<TaggingIndex, const void*, TaggingIndexHash>;
		/// Next free number per node type; a missing entry counts as 0.
		using CounterMap = std::unordered_map<std::type_index, int>;

		/// The GLSL side of a node. Every node text is a GLSL expression whose value converts to vec4
		/// (a float for single-valued nodes and scalars); parents wrap their children's texts in vec4().
		/// The naming operations are const but record names in the node (mutable state): one naming pass
		/// at a time per tree.
		class GlExprInterface
		{
		public:
			GlExprInterface() = default;
			GlExprInterface(const GlExprInterface&) = default;
			GlExprInterface& operator=(const GlExprInterface&) = default;
			virtual ~GlExprInterface() = default;

			/// The node's GLSL expression; with `retag`, nodes that need names are named again first.
			virtual std::string evalString(bool retag) const = 0;
			/// Gives the node's uniforms and variables their GLSL names.
			virtual void tagAndAssignNames(NameMap& names, CounterMap& counters, const std::string& prefix) const = 0;
			/// Appends global declarations (uniforms, functions) to `out`.
			virtual void getUniformDefinitionList(std::string& out, const std::vector<int>& indices,
			                                      const std::string& prefix) const = 0;
			/// Appends local variable definitions (run before the expression, in order) to `out`.
			virtual void getVariableDefinitionList(std::string& out, const std::vector<int>& indices,
			                                       const std::string& prefix) const = 0;
			/// Binds the node's values on `program`; returns how many it bound.
			virtual int setArguments(GL::Program& program, const std::vector<int>& indices,
			                         const std::string& prefix) const = 0;
			virtual std::vector<const GlExprInterface*> children() const = 0;
			virtual std::vector<GlExprInterface*> children() = 0;
			/// Sets the sampler filter of every image leaf below; true when one changed.
			virtual bool setMagFilter(MagFilter filter);
			/// Sets the sampler wrap mode of every image leaf below; true when one changed.
			virtual bool setWrap(Wrap wrap);

			/// The tree side of the node that this GLSL side belongs to.
			const ExprInterface& exprInterface() const;
		};

		/// Every occurrence of `from` in `text` replaced by `to` (the re-prefixing of uniform names).
		inline std::string replaceAllCopy(std::string text, const std::string& from, const std::string& to)
		{
			if (from.empty())
				return text;
			for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
				text.replace(at, from.size(), to);
			return text;
		}

		/// Runs a naming pass with maps of its own over `node`.
		void tagAndAssignNamesHelper(const GlExprInterface& node, const std::string& prefix);

		/// The result descriptor of a node over several operands: the largest extents and channel count
		/// of `descriptors`, their first one's spacing and intensity mapping, and the pixel type `pixelType`
		/// when given, else with `widestPixelType` the widest of theirs (float kinds above integers), else
		/// the first one's. An empty list gives a default descriptor.
		ImageDescriptor combineImageDescriptors(const std::vector<ImageDescriptor>& descriptors, bool widestPixelType,
		                                        std::optional<int> pixelType = std::nullopt);
	}
}
