// The one vertex stage: a single oversized triangle, no vertex buffer. GL puts framebuffer and
// texture row 0 at clip y = -1, and row 0 is the top of every picture in this engine, so
// vUV.y = 0 there. This is the only place the image origin is handled; the present pipeline
// sets uVirelFlipY to turn the picture over once more for the window's bottom-left origin.
#ifdef VIREL_VERTEX
uniform int uVirelFlipY;

void fullscreen_vert() {
    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    gl_Position = vec4(p, 0.0, 1.0);
    float v = (p.y + 1.0) * 0.5;
    vUV = vec2((p.x + 1.0) * 0.5, uVirelFlipY != 0 ? 1.0 - v : v);
}
#endif
