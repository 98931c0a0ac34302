// Whether the grammar writer may leave a derived element out: a reading
// recreates it from its parent element, so it must say nothing of its own.
#ifndef TRELLAN_WRITERDERIVED_H
#define TRELLAN_WRITERDERIVED_H

typedef struct _StructureElement StructureElement;
typedef struct _Structure *HSTRUCTURE;

// True when the element shows every attribute as its parent element does:
// what the model's comparison looks at and what it leaves out but a file
// says (a number's type, display, byte alignment and value expression, an
// offset's display, follow flag and value expression, the unused flag, the
// comment), and for a structure element the attributes of its structure and,
// in turn, its elements.  An own element of a nested structure is a change,
// and so is a structure that another one written names as its parent (the
// reading could not find it otherwise).
bool StructureWriterSameAsParent(StructureElement *element, StructureElement *parent);

// While one lives on the thread (a whole writing of the grammar), the
// structures that structures of the grammar are written naming as their
// parents are found once, not walked for at each structure left out.
class StructureWriterNamedParents {
public:
    explicit StructureWriterNamedParents(struct _Grammar *grammar);
    ~StructureWriterNamedParents();
    StructureWriterNamedParents(const StructureWriterNamedParents &) = delete;
    StructureWriterNamedParents &operator=(const StructureWriterNamedParents &) = delete;

    struct Found;

private:
    Found *found_;
    Found *outer_; // the one this one stands in for, back at its end
};

// Whether a structure is written with "extends": it has a parent, and it is
// top-level or its parent is not the one a reading finds by its name (the
// structure of the same-named element of its enclosing structure's parent).
bool StructureWriterWritesExtends(HSTRUCTURE structure);

#endif
