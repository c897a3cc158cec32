/*
 * Names uniform type enumerants in GLSL terms for messages and sorts them into value types and
 * opaque ones, using a table of the scalar, vector and matrix types.
 */
#include "GlslTypes.h"

#include <epoxy/gl.h>

namespace Velquari::GL::detail
{
	namespace
	{
		struct NamedType
		{
			GLenum type;
			const char* name;
		};

		// Every non-opaque uniform type: scalars, vectors and float and double matrices, each with
		// its GLSL spelling.
		constexpr NamedType valueTypes[] = {
		    {GL_FLOAT, "float"},          {GL_FLOAT_VEC2, "vec2"},       {GL_FLOAT_VEC3, "vec3"},
		    {GL_FLOAT_VEC4, "vec4"},      {GL_DOUBLE, "double"},         {GL_DOUBLE_VEC2, "dvec2"},
		    {GL_DOUBLE_VEC3, "dvec3"},    {GL_DOUBLE_VEC4, "dvec4"},     {GL_INT, "int"},
		    {GL_INT_VEC2, "ivec2"},       {GL_INT_VEC3, "ivec3"},        {GL_INT_VEC4, "ivec4"},
		    {GL_UNSIGNED_INT, "uint"},    {GL_UNSIGNED_INT_VEC2, "uvec2"}, {GL_UNSIGNED_INT_VEC3, "uvec3"},
		    {GL_UNSIGNED_INT_VEC4, "uvec4"}, {GL_BOOL, "bool"},          {GL_BOOL_VEC2, "bvec2"},
		    {GL_BOOL_VEC3, "bvec3"},      {GL_BOOL_VEC4, "bvec4"},       {GL_FLOAT_MAT2, "mat2"},
		    {GL_FLOAT_MAT3, "mat3"},      {GL_FLOAT_MAT4, "mat4"},       {GL_FLOAT_MAT2x3, "mat2x3"},
		    {GL_FLOAT_MAT2x4, "mat2x4"},  {GL_FLOAT_MAT3x2, "mat3x2"},   {GL_FLOAT_MAT3x4, "mat3x4"},
		    {GL_FLOAT_MAT4x2, "mat4x2"},  {GL_FLOAT_MAT4x3, "mat4x3"},   {GL_DOUBLE_MAT2, "dmat2"},
		    {GL_DOUBLE_MAT3, "dmat3"},    {GL_DOUBLE_MAT4, "dmat4"},     {GL_DOUBLE_MAT2x3, "dmat2x3"},
		    {GL_DOUBLE_MAT2x4, "dmat2x4"}, {GL_DOUBLE_MAT3x2, "dmat3x2"}, {GL_DOUBLE_MAT3x4, "dmat3x4"},
		    {GL_DOUBLE_MAT4x2, "dmat4x2"}, {GL_DOUBLE_MAT4x3, "dmat4x3"},
		};

		// Linear search of the table; null means the type is not a value type.
		const char* valueTypeName(unsigned int type)
		{
			for (const auto& t : valueTypes)
				if (t.type == type)
					return t.name;
			return nullptr;
		}
	}

	bool isImageType(unsigned int type)
	{
		// The image types are one contiguous range of enumerants.
		return type >= GL_IMAGE_1D && type <= GL_UNSIGNED_INT_IMAGE_2D_MULTISAMPLE_ARRAY;
	}

	// Any enumerant missing from the table, known or not, counts as opaque.
	bool isOpaqueType(unsigned int type) { return valueTypeName(type) == nullptr; }

	const char* glslTypeName(unsigned int type)
	{
		if (const char* name = valueTypeName(type))
			return name;
		// Types outside the table get a generic description, told apart only by the image range.
		return isImageType(type) ? "an image" : "a sampler or another opaque type";
	}
}
